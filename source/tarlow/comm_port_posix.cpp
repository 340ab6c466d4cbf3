#include "comm_port.hpp"

#include "custom_baud.hpp"
#include "throw_error.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

struct speed_constant
{
    int baud;
    speed_t speed;
};

const speed_constant speed_constants[] = {
    {50, B50},           {75, B75},         {110, B110},         {134, B134},
    {150, B150},         {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#if defined(B460800)
    {460800, B460800},
#endif
#if defined(B500000)
    {500000, B500000},   {576000, B576000}, {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
#if defined(B2500000)
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

const speed_constant* find_speed_constant(int baud)
{
    for (const speed_constant& entry : speed_constants)
        if (entry.baud == baud)
            return &entry;
    return nullptr;
}

// The flag bits the line must have, each word with the mask of bits that matter: the rest,
// parity mode among them, stays as the device had it.
const tcflag_t input_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                            ICRNL | IXON | IXOFF | IXANY;
const tcflag_t output_mask = OPOST;
const tcflag_t control_mask = CSIZE | CSTOPB | CREAD | CLOCAL | CRTSCTS;
const tcflag_t control_bits = CS8 | CREAD | CLOCAL;
const tcflag_t local_mask = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;

termios raw_line(const termios& found)
{
    termios line = found;
    line.c_iflag &= ~input_mask;
    line.c_oflag &= ~output_mask;
    line.c_cflag = (line.c_cflag & ~control_mask) | control_bits;
    line.c_lflag &= ~local_mask;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    return line;
}

bool is_raw_line(const termios& line)
{
    return (line.c_iflag & input_mask) == 0 && (line.c_oflag & output_mask) == 0 &&
           (line.c_cflag & control_mask) == control_bits && (line.c_lflag & local_mask) == 0 &&
           line.c_cc[VMIN] == 1 && line.c_cc[VTIME] == 0;
}

// USB serial adapters otherwise hold each received byte back for up to 16 ms, which for a
// stop-and-wait protocol costs more than the transfer itself. Devices without the mode (a
// pseudo-terminal) are left alone.
bool add_low_latency(int fd)
{
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0)
        return false;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    return false;
#endif
}

void remove_low_latency(int fd)
{
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
#else
    (void)fd;
#endif
}

} // namespace

comm_port::comm_port() = default;

comm_port::~comm_port()
{
    comm_port::close();
}

void comm_port::open(const char* device, int baud, std::uint32_t read_timeout_constant,
                     std::uint32_t read_timeout_multiplier)
{
    assert(m_hcom == no_handle);

    // Non-blocking until CLOCAL is set, so that a line without carrier cannot hold up the open.
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw_error("Error: Cannot open com port: %s", device);
    // Exclusive use, as the port has on Windows: flock keeps out other cooperating programs,
    // TIOCEXCL every later open by a user other than root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw_error("Error: Cannot open com port: %s", device);
    }
    m_hcom = fd;

    if (tcgetattr(fd, &m_saved_line) != 0)
        throw_error("Error: Cannot setup comm port");
    m_line_saved = true;
    if (ioctl(fd, TIOCEXCL) != 0)
        throw_error("Error: Cannot setup comm port");

    if (baud <= 0)
        throw_error("Error: Unable to configure serial port.");
    termios line = raw_line(m_saved_line);
    const speed_constant* standard = find_speed_constant(baud);
    if (standard != nullptr &&
        (cfsetispeed(&line, standard->speed) != 0 || cfsetospeed(&line, standard->speed) != 0))
        throw_error("Error: Unable to configure serial port.");
    // tcsetattr succeeds when any part of the change was taken, so the line is read back.
    termios taken;
    if (tcsetattr(fd, TCSANOW, &line) != 0 || tcgetattr(fd, &taken) != 0 || !is_raw_line(taken))
        throw_error("Error: Unable to configure serial port.");
    if (standard != nullptr ? cfgetispeed(&taken) != standard->speed ||
                                  cfgetospeed(&taken) != standard->speed
                            : !set_custom_baud(fd, baud))
        throw_error("Error: Unable to configure serial port.");

    // A pseudo-terminal has no modem lines and answers ENOTTY.
    const int modem_lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &modem_lines) != 0 && errno != ENOTTY)
        throw_error("Error: Unable to configure serial port.");
    m_low_latency_added = add_low_latency(fd);

    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw_error("Error: Unable to configure serial port.");

    m_read_timeout_constant = read_timeout_constant;
    m_read_timeout_multiplier = read_timeout_multiplier;
    // The 1024-byte driver queues have no termios counterpart: tty drivers size their own.
}

void comm_port::close()
{
    if (m_hcom == no_handle)
        return;
    if (m_low_latency_added)
        remove_low_latency(m_hcom);
    // TCSANOW, not TCSADRAIN: a device that stopped taking data (a stalled USB adapter) would
    // make the drain wait for ever, and the error that ended the upload would never be shown.
    // Nothing worth waiting for is pending: a finished upload has had its EOT acknowledged.
    if (m_line_saved)
        tcsetattr(m_hcom, TCSANOW, &m_saved_line);
    ioctl(m_hcom, TIOCNXCL);
    ::close(m_hcom);
    m_hcom = no_handle;
    m_line_saved = false;
    m_low_latency_added = false;
}

void comm_port::write(const std::uint8_t* buffer, std::uint32_t length)
{
    assert(m_hcom != no_handle);
    std::uint32_t done = 0;
    while (done < length) {
        const ssize_t written = ::write(m_hcom, buffer + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw_error("Error while writing to serial port. Error number: %d",
                        written < 0 ? errno : EIO);
        done += static_cast<std::uint32_t>(written);
    }
}

read_result comm_port::read(std::uint8_t& byte)
{
    assert(m_hcom != no_handle);
    using clock = std::chrono::steady_clock;
    const std::uint64_t bytes_asked = 1;
    const std::chrono::milliseconds time_out(m_read_timeout_constant +
                                             m_read_timeout_multiplier * bytes_asked);
    const auto deadline = clock::now() + time_out;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return read_timeout;
        pollfd waiting = {m_hcom, POLLIN, 0};
        const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        const int ready = poll(&waiting, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return read_error;
        if (ready == 0)
            continue; // poll may wake a little early; the deadline decides
        // Bytes that came before a hang-up are still delivered; after them read gives 0 or EIO.
        if ((waiting.revents & POLLIN) == 0)
            return read_error;
        const ssize_t got = ::read(m_hcom, &byte, 1);
        if (got == 1)
            return read_ok;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return read_error;
    }
}

void comm_port::purge_input()
{
    if (tcflush(m_hcom, TCIFLUSH) != 0)
        throw_error("Error while purging comm port receive buffer. Error number: %d", errno);
}
