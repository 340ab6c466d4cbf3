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

// The simulated target's end of a serial line.
class serial_line
{
public:
    virtual ~serial_line() = default;

    virtual line_read read(std::uint8_t& byte, int timeout_ms) = 0;
    // False when the other end has gone away; other failures throw.
    virtual bool write(const std::uint8_t* data, std::size_t length) = 0;
    // Waits at most timeout_ms for the last bytes written to reach the other end, so that
    // closing the line cannot swallow a final reply.
    virtual void wait_until_delivered(int timeout_ms) = 0;
    // Closes the line at once, as a target that loses power or resets would.
    virtual void hang_up() = 0;
};
