#include "test_sender.hpp"

#include "reference_crc16.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

std::uint16_t xmodem_crc(const std::string& data)
{
    // Apart from the target's own code.
    return reference_crc16(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

test_sender::test_sender(const std::string& device)
{
    // Non-blocking, so that a byte taken back by the target between poll and read cannot
    // leave the read waiting with no time limit.
    m_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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

void test_sender::discard_input()
{
    tcflush(m_fd, TCIFLUSH);
}

void test_sender::send(const std::string& bytes)
{
    discard_input();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN) {
            pollfd waiting = {m_fd, POLLOUT, 0};
            if (poll(&waiting, 1, 5000) == 0)
                throw std::runtime_error("the target takes no more bytes");
            continue;
        }
        if (count <= 0)
            throw std::runtime_error(std::string("write to the target failed: ") + std::strerror(errno));
        done += static_cast<std::size_t>(count);
    }
}

int test_sender::reply(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting = {m_fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready == 0)
            return timed_out;
        if (ready > 0) {
            unsigned char byte;
            const ssize_t count = ::read(m_fd, &byte, 1);
            if (count == 1)
                return byte;
            if (count == 0 || (errno != EAGAIN && errno != EINTR))
                return hung_up;
        }
        else if (errno != EINTR)
            return hung_up;
        if (left.count() <= 0)
            return timed_out;
    }
}

void test_sender::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
