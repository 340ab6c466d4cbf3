#include "host_port.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

host_port::host_port(const std::string& path)
{
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios settings;
    if (tcgetattr(m_fd, &settings) == 0) {
        cfmakeraw(&settings);
        cfsetspeed(&settings, B115200);
        tcsetattr(m_fd, TCSANOW, &settings);
    }
}

host_port::~host_port()
{
    close(m_fd);
}

void host_port::send(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error(std::string("cannot write to the rig: ") + std::strerror(errno));
        pollfd entry = {m_fd, POLLOUT, 0};
        poll(&entry, 1, 100);
    }
}

std::vector<std::uint8_t> host_port::receive(std::size_t count, std::chrono::milliseconds limit)
{
    std::vector<std::uint8_t> received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd entry = {m_fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buffer[4096];
        const ssize_t n = read(m_fd, buffer, std::min(sizeof buffer, count - received.size()));
        if (n > 0)
            received.insert(received.end(), buffer, buffer + n);
    }
    return received;
}

std::vector<std::uint8_t> host_port::ask(const std::vector<std::uint8_t>& bytes, std::size_t count)
{
    send(bytes);
    return receive(count);
}

void host_port::discard_input()
{
    tcflush(m_fd, TCIFLUSH);
}
