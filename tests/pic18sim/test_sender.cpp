#include "test_sender.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

std::uint16_t xmodem_crc(const std::string& data)
{
    // Bit by bit, straight from the polynomial 0x1021, apart from the target's own code.
    std::uint32_t crc = 0;
    for (unsigned char c : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (crc & 0x8000) != 0;
            crc = ((crc << 1) | ((c >> bit) & 1)) & 0xFFFF;
            if (top)
                crc ^= 0x1021;
        }
    }
    for (int bit = 0; bit < 16; ++bit) {
        const bool top = (crc & 0x8000) != 0;
        crc = (crc << 1) & 0xFFFF;
        if (top)
            crc ^= 0x1021;
    }
    return static_cast<std::uint16_t>(crc);
}

test_sender::test_sender(const std::string& device)
{
    m_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (m_fd < 0)
        throw std::runtime_error("cannot open " + device + ": " + std::strerror(errno));
    termios settings;
    tcgetattr(m_fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(m_fd, TCSANOW, &settings);
}

test_sender::~test_sender()
{
    close();
}

std::string test_sender::block(std::uint8_t number, const std::string& record)
{
    const std::uint16_t crc = xmodem_crc(record);
    std::string bytes;
    bytes += '\x01';
    bytes += static_cast<char>(number);
    bytes += static_cast<char>(255 - number);
    bytes += record;
    bytes += static_cast<char>(crc >> 8);
    bytes += static_cast<char>(crc & 0xFF);
    return bytes;
}

void test_sender::send(const std::string& bytes)
{
    tcflush(m_fd, TCIFLUSH);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error(std::string("write to the target failed: ") + std::strerror(errno));
        done += static_cast<std::size_t>(count);
    }
}

int test_sender::reply(int timeout_ms)
{
    pollfd waiting = {m_fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, timeout_ms);
    if (ready == 0)
        return timed_out;
    unsigned char byte;
    const ssize_t count = ::read(m_fd, &byte, 1);
    return count == 1 ? byte : hung_up;
}

void test_sender::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
