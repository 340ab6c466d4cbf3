/*
 * Opens a raw pseudo-terminal, keeps only its master side and plays an XMODEM-CRC receiver on it
 * from a thread. The thread waits for a sender to open the device, repeats "C" until a byte comes,
 * then checks frames, stores their data and acknowledges them until EOT, a fault or a planned
 * hang-up. The stored data and the problem text are shared with the test without a lock, so they
 * may be read only after the thread has been joined.
 */
#include "pseudo_terminal.hpp"

#include "reference_crc16.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds receiver_time_limit{20};
// A real receiver repeats its "C" until the sender answers; a second "C" is discarded by the
// sender's purge before the first block.
constexpr std::chrono::milliseconds c_interval{1000};

// Clamped at 0 because poll takes a negative time-out as "wait for ever", which would defeat the
// deadline.
int milliseconds_left(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

pseudo_terminal::pseudo_terminal()
{
    int slave = -1;
    char name[256];
    if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // A program started by the test must not hold the master, or hanging up would not reach it.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    termios line;
    tcgetattr(slave, &line);
    cfmakeraw(&line);
    tcsetattr(slave, TCSANOW, &line);
    // With no one holding the device, the master reports a hang-up until the sender opens it.
    ::close(slave);
    m_name = name;
}

pseudo_terminal::~pseudo_terminal()
{
    hang_up();
}

bool pseudo_terminal::wait_until_opened(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // With no events requested, poll can still report a hang-up, and the zero time-out makes
        // it a mere probe. This works only because the constructor closed its own slave
        // descriptor.
        pollfd master = {m_master, 0, 0};
        if (poll(&master, 1, 0) == 0 || (master.revents & POLLHUP) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void pseudo_terminal::hang_up()
{
    if (m_master >= 0)
        ::close(m_master);
    // Marks the descriptor as closed, so the destructor can call this again after the receiver has
    // hung up without closing a number that was since reused.
    m_master = -1;
}

// The deadline runs from construction, so the wait for the sender counts against it. The thread
// starts in the last initializer, when the members run() uses are set. The line is held by
// reference and must outlive the receiver.
xmodem_receiver::xmodem_receiver(pseudo_terminal& line, receiver_end end, int blocks_before_gone,
                                 std::chrono::milliseconds silence_before_c)
    : m_line(line),
      m_end(end),
      m_blocks_before_gone(blocks_before_gone),
      m_silence_before_c(silence_before_c),
      m_deadline(std::chrono::steady_clock::now() + receiver_time_limit),
      m_thread([this] { run(); })
{
}

xmodem_receiver::~xmodem_receiver()
{
    finish();
}

void xmodem_receiver::finish()
{
    if (m_thread.joinable())
        m_thread.join();
}

// Collects partial reads until length bytes are there. On false, m_problem tells the cases apart:
// set when the time ran out, left as it was when the sender closed the device.
bool xmodem_receiver::read_exact(std::uint8_t* buffer, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        pollfd master = {m_line.master(), POLLIN, 0};
        const int ready = poll(&master, 1, milliseconds_left(m_deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            m_problem = "time limit ran out";
            return false;
        }
        const ssize_t n = ::read(m_line.master(), buffer + got, length - got);
        if (n <= 0)
            return false; // the sender closed the device
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void xmodem_receiver::send(std::uint8_t byte)
{
    if (::write(m_line.master(), &byte, 1) != 1)
        m_problem = "write failed";
}

void xmodem_receiver::run()
{
    if (!m_line.wait_until_opened(std::chrono::duration_cast<std::chrono::milliseconds>(receiver_time_limit))) {
        m_problem = "the device was never opened";
        m_line.hang_up();
        return;
    }
    if (m_end == receiver_end::gone_in_handshake) {
        // Time for the sender to finish configuring the line and start waiting for the "C",
        // even on a loaded machine, and well inside its first 3-second read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        m_line.hang_up();
        return;
    }

    std::this_thread::sleep_for(m_silence_before_c);

    // The handshake: "C" until the first byte of a frame arrives.
    std::uint8_t first = 0;
    for (;;) {
        send('C');
        pollfd master = {m_line.master(), POLLIN, 0};
        // The last wait is cut to what is left, so the loop ends at the deadline and not up to a
        // second later.
        const int wait = std::min(milliseconds_left(m_deadline), static_cast<int>(c_interval.count()));
        if (poll(&master, 1, wait) > 0) {
            if (!read_exact(&first, 1))
                return;
            break;
        }
        if (milliseconds_left(m_deadline) == 0) {
            m_problem = "time limit ran out";
            m_line.hang_up();
            return;
        }
    }

    int accepted = 0;
    // Eight bits wide so that it wraps from 255 to 0 as block numbers do; accepted keeps the true
    // count.
    std::uint8_t expected_number = 1;
    for (;;) {
        // EOT is a lone byte in place of a frame. Its ACK ends the run with the line still open.
        if (first == 0x04) {
            send(0x06);
            return;
        }
        std::uint8_t frame[133];
        frame[0] = first;
        if (first != 0x01 || !read_exact(frame + 1, 132)) {
            if (m_problem.empty())
                m_problem = "malformed frame";
            m_line.hang_up();
            return;
        }
        // Layout: start byte, number, complement, 128 data bytes, CRC high byte first. Block 3
        // must carry 3 and 252.
        const std::uint16_t crc = reference_crc16(frame + 3, 128);
        if (frame[1] != expected_number || frame[2] != static_cast<std::uint8_t>(255 - expected_number) ||
            frame[131] != (crc >> 8) || frame[132] != (crc & 0xFF)) {
            m_problem = "bad block number or CRC in block " + std::to_string(accepted + 1);
            m_line.hang_up();
            return;
        }
        // With a limit of 2, blocks 1 and 2 are acknowledged; block 3 is read and checked, but
        // neither stored nor answered.
        if (m_end == receiver_end::gone_after_blocks && accepted == m_blocks_before_gone) {
            m_line.hang_up();
            return;
        }
        m_received.append(reinterpret_cast<const char*>(frame + 3), 128);
        ++accepted;
        ++expected_number;
        send(0x06);
        if (!read_exact(&first, 1)) {
            if (m_problem.empty())
                m_problem = "the sender stopped before EOT";
            m_line.hang_up();
            return;
        }
    }
}
