#pragma once

#include <cstddef>
#include <cstdint>

enum class line_read
{
    byte,       // one byte arrived
    timeout,    // nothing arrived in time
    hung_up,    // the other end closed the line
    interrupted // the user asked the program to stop
};

enum class line_write
{
    sent,
    hung_up,    // the other end has gone away
    interrupted // the user asked the program to stop
};

// The simulated target's end of a serial line.
class serial_line
{
public:
    virtual ~serial_line() = default;

    // With timeout_ms 0, takes a byte only if one is waiting already.
    virtual line_read read(std::uint8_t& byte, int timeout_ms) = 0;
    // Failures other than those of line_write throw.
    virtual line_write write(const std::uint8_t* data, std::size_t length) = 0;
    // Takes back bytes written that the other end has not read yet, where the line allows it
    // (a pseudo-terminal that the uploader has not spoken on yet); elsewhere does nothing.
    virtual void take_back_unread() = 0;
    // Waits at most timeout_ms for the last bytes written to reach the other end, so that
    // closing the line cannot swallow a final reply.
    virtual void wait_until_delivered(int timeout_ms) = 0;
    // Closes the line at once, as a target that loses power or resets would.
    virtual void hang_up() = 0;
};
