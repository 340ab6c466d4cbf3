#pragma once

#include <cstdint>
#include <string>

// The uploader's side of the line, driven step by step by a test.
class test_sender
{
public:
    static constexpr int hung_up = -2;
    static constexpr int timed_out = -1;

    explicit test_sender(const std::string& device);
    ~test_sender();

    test_sender(const test_sender&) = delete;
    test_sender& operator=(const test_sender&) = delete;

    // A 133-byte XMODEM-CRC block carrying a 128-byte record.
    static std::string block(std::uint8_t number, const std::string& record);

    // Drops whatever has arrived and not been read.
    void discard_input();
    // Sends bytes after discarding anything unread, as an uploader does before each block.
    void send(const std::string& bytes);
    // The next byte received, timed_out, or hung_up once the target has closed the line.
    int reply(int timeout_ms);
    void close();

private:
    int m_fd = -1;
};

std::uint16_t xmodem_crc(const std::string& data);
