#include "posix_serial_line.hpp"

#include "stop_signal.hpp"
#include "throw_error.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

void make_raw(int fd, const char* what)
{
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        throw_error("Error: Cannot read the settings of %s: %s", what, std::strerror(errno));
    cfmakeraw(&settings);
    // cfmakeraw leaves flow control as the device last had it: with CTS low, or after an XOFF,
    // a write would wait for ever on a bootloader link that carries neither.
    settings.c_cflag &= ~CRTSCTS;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        throw_error("Error: Cannot set %s to raw mode: %s", what, std::strerror(errno));
}

speed_t speed_for(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: throw_error("Error: Bad command line: baud rate %d is not supported", baud);
    }
}

int milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

posix_serial_line::~posix_serial_line()
{
    hang_up();
}

std::string posix_serial_line::open_pseudo_terminal()
{
    m_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_fd < 0)
        throw_error("Error: Cannot open a pseudo-terminal: %s", std::strerror(errno));
    if (grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
        throw_error("Error: Cannot unlock the pseudo-terminal: %s", std::strerror(errno));
    const char* name = ptsname(m_fd);
    if (name == nullptr)
        throw_error("Error: Cannot name the pseudo-terminal: %s", std::strerror(errno));
    const std::string path = name;
    m_terminal_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (m_terminal_fd < 0)
        throw_error("Error: Cannot open %s: %s", path.c_str(), std::strerror(errno));
    // The terminal end starts with echo on: every "C" would come straight back to us.
    make_raw(m_terminal_fd, path.c_str());
    make_raw(m_fd, "the pseudo-terminal");
    m_pseudo_terminal = true;
    return path;
}

void posix_serial_line::open_device(const std::string& path, int baud)
{
    const speed_t speed = speed_for(baud);
    // Without O_NONBLOCK the open would wait for a carrier that a bootloader link never has.
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0)
        throw_error("Error: Cannot open %s: %s", path.c_str(), std::strerror(errno));
    const int flags = fcntl(m_fd, F_GETFL);
    if (flags < 0 || fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw_error("Error: Cannot configure %s: %s", path.c_str(), std::strerror(errno));
    make_raw(m_fd, path.c_str());
    termios settings;
    if (tcgetattr(m_fd, &settings) != 0 || cfsetispeed(&settings, speed) != 0 ||
        cfsetospeed(&settings, speed) != 0 || tcsetattr(m_fd, TCSANOW, &settings) != 0)
        throw_error("Error: Cannot set %s to %d baud: %s", path.c_str(), baud, std::strerror(errno));
    tcflush(m_fd, TCIOFLUSH);
}

line_read posix_serial_line::read(std::uint8_t& byte, int timeout_ms)
{
    if (m_next < m_end) {
        byte = m_buffer[m_next++];
        return line_read::byte;
    }
    if (m_fd < 0)
        return line_read::hung_up;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stop_requested())
            return line_read::interrupted;
        // Polled once even when the time is up, so that a zero time-out still sees waiting input.
        const int left = std::max(timeout_ms - milliseconds_since(start), 0);
        pollfd waiting = {m_fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, left);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw_error("Error: Cannot wait for the line: %s", std::strerror(errno));
        }
        if (ready == 0)
            return line_read::timeout;
        const ssize_t count = ::read(m_fd, m_buffer, sizeof m_buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A pseudo-terminal's master end reads EIO once the last handle on the other end is closed.
        if (count <= 0)
            return line_read::hung_up;
        // The uploader has the terminal open now, so its closing it can be seen as a hang-up.
        close_terminal_end();
        m_next = 0;
        m_end = static_cast<std::size_t>(count);
        byte = m_buffer[m_next++];
        return line_read::byte;
    }
}

line_write posix_serial_line::write(const std::uint8_t* data, std::size_t length)
{
    // Until the uploader has spoken nobody may be reading: keep at most the newest "C" waiting,
    // so that the queue of an unread terminal never fills and blocks us.
    take_back_unread();
    while (length > 0) {
        if (m_fd < 0)
            return line_write::hung_up;
        const ssize_t count = ::write(m_fd, data, length);
        if (count < 0) {
            if (errno == EINTR && stop_requested())
                return line_write::interrupted;
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == EIO)
                return line_write::hung_up;
            throw_error("Error: Cannot write to the line: %s", std::strerror(errno));
        }
        data += count;
        length -= static_cast<std::size_t>(count);
    }
    return line_write::sent;
}

void posix_serial_line::take_back_unread()
{
    // The terminal end's input queue is shared by every handle on it, the uploader's too.
    if (m_terminal_fd >= 0)
        tcflush(m_terminal_fd, TCIFLUSH);
}

void posix_serial_line::wait_until_delivered(int timeout_ms)
{
    if (m_fd < 0)
        return;
    if (!m_pseudo_terminal) {
        wait_for_empty_output(timeout_ms);
        return;
    }
    if (m_terminal_fd >= 0)
        return;
    // A pseudo-terminal has nothing to drain; the reply has been taken once the uploader,
    // which closes the line after the last reply, has done so.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int left = timeout_ms - milliseconds_since(start);
        if (left <= 0 || stop_requested())
            return;
        pollfd waiting = {m_fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        if (waiting.revents & (POLLHUP | POLLERR))
            return;
        std::uint8_t ignored[64];
        if (::read(m_fd, ignored, sizeof ignored) <= 0)
            return;
    }
}

void posix_serial_line::wait_for_empty_output(int timeout_ms)
{
    // tcdrain has no time-out and would wait for ever on a line that cannot send (flow
    // control held by a driver that ignores our settings, a stuck adapter).
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int queued = 0;
        if (ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
        if (milliseconds_since(start) >= timeout_ms || stop_requested())
            return;
        poll(nullptr, 0, 10);
    }
}

void posix_serial_line::hang_up()
{
    close_terminal_end();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_next = m_end = 0;
}

void posix_serial_line::close_terminal_end()
{
    if (m_terminal_fd >= 0) {
        ::close(m_terminal_fd);
        m_terminal_fd = -1;
    }
}
