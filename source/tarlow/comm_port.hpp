#pragma once

#include <cstdint>

// Outcome of comm_port::read.
enum read_result
{
    read_error = 0,   // the read failed; the device's error state has been cleared
    read_timeout = 1, // no byte arrived within the time-out
    read_ok = 2,      // one byte was received
};

// One serial device, opened for a raw 8-bit link: 8 data bits, one stop bit, no flow control,
// DTR and RTS off. Every failure throws a cex, except a failed read (a result the sender can
// retry) and a failed close (ignored). The operations are virtual so that tests can replay a peer.
class comm_port
{
public:
    comm_port();
    virtual ~comm_port();

    comm_port(const comm_port&) = delete;
    comm_port& operator=(const comm_port&) = delete;

    // Time-outs in milliseconds: a read of n bytes waits at most constant + multiplier * n.
    virtual void open(const char* device, int baud, std::uint32_t read_timeout_constant,
                      std::uint32_t read_timeout_multiplier);
    virtual void close();
    // Sends exactly length bytes or throws.
    virtual void write(const std::uint8_t* buffer, std::uint32_t length);
    virtual read_result read(std::uint8_t& byte);
    // Discards everything received and not yet delivered; the output is left alone.
    virtual void purge_input();

private:
    // Platform-specific members (the handle m_hcom, and what POSIX needs to restore the line
    // on close) are added here by the platform implementation.
};
