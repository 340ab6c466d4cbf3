#pragma once

#include "serial_line.hpp"

#include <string>

// A pseudo-terminal whose other end the uploader opens, or an existing serial device; in both
// cases a raw 8-bit line without echo, flow control or character translation.
class posix_serial_line final : public serial_line
{
public:
    posix_serial_line() = default;
    ~posix_serial_line() override;

    posix_serial_line(const posix_serial_line&) = delete;
    posix_serial_line& operator=(const posix_serial_line&) = delete;

    // Returns the path of the terminal for the uploader.
    std::string open_pseudo_terminal();
    void open_device(const std::string& path, int baud);

    line_read read(std::uint8_t& byte, int timeout_ms) override;
    line_write write(const std::uint8_t* data, std::size_t length) override;
    void take_back_unread() override;
    void wait_until_delivered(int timeout_ms) override;
    void hang_up() override;

private:
    void close_terminal_end();
    void wait_for_empty_output(int timeout_ms);

    int m_fd = -1;
    // Our own handle on the pseudo-terminal's terminal end, held until the uploader has opened
    // it: while no handle is open there, the master end reports a hang-up at once.
    int m_terminal_fd = -1;
    bool m_pseudo_terminal = false;

    std::uint8_t m_buffer[512];
    std::size_t m_next = 0;
    std::size_t m_end = 0;
};
