#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The host's end of the rig's line, opened as an uploader opens a serial port: read and
// write, no controlling terminal, raw, 115200 Bd (a pseudo-terminal ignores the rate).
class host_port
{
public:
    explicit host_port(const std::string& path);
    ~host_port();

    host_port(const host_port&) = delete;
    host_port& operator=(const host_port&) = delete;

    void send(const std::vector<std::uint8_t>& bytes);
    // Returns once count bytes have arrived or the time is up, with what arrived.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Throws away whatever has arrived and not been read.
    void discard_input();
    // Sends, then receives count bytes.
    std::vector<std::uint8_t> ask(const std::vector<std::uint8_t>& bytes, std::size_t count);

private:
    int m_fd = -1;
};
