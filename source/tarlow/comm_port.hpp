#pragma once

#include <cstdint>

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <termios.h>
#endif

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

#if defined(__EMSCRIPTEN__)
    // Raises DTR for a moment, as a POSIX or Windows open does: through an auto-reset circuit
    // the edge resets the part into its bootloader. A browser's open leaves the line alone.
    void pulse_dtr();
#endif

private:
#if defined(_WIN32)
    using handle = void*; // HANDLE, without <windows.h> in every user of the port
    static constexpr handle no_handle = nullptr;
#elif defined(__EMSCRIPTEN__)
    using handle = int; // the page's serial session, counted up by each open
    static constexpr handle no_handle = 0;
#else
    using handle = int;
    static constexpr handle no_handle = -1;
#endif

    handle m_hcom = no_handle;

#if defined(__EMSCRIPTEN__)
    std::uint32_t m_read_timeout_constant = 0;
    std::uint32_t m_read_timeout_multiplier = 0;
#elif !defined(_WIN32)
    // termios has no per-handle time-outs: read applies them itself.
    std::uint32_t m_read_timeout_constant = 0;
    std::uint32_t m_read_timeout_multiplier = 0;
    // What close puts back, so the device is left as it was found.
    termios m_saved_line{};
    bool m_line_saved = false;
    bool m_low_latency_added = false;
#endif
};
