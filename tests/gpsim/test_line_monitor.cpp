// The rig's line monitor, the wire between the virtual board's line and the program under test,
// with a pseudo-terminal standing in for the board.
#include "bootloader_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace bootloader_rig;

// One end of a pseudo-terminal, raw: the board's side of the line, or a program's.
class terminal
{
public:
    explicit terminal(int fd) : m_fd(fd)
    {
        termios line;
        tcgetattr(m_fd, &line);
        cfmakeraw(&line);
        tcsetattr(m_fd, TCSANOW, &line);
    }
    ~terminal() { ::close(m_fd); }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    void write(const std::string& bytes) const { ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // What arrives before the line has been quiet for `quiet`.
    std::string read_until_quiet(std::chrono::milliseconds quiet) const
    {
        std::string got;
        for (;;) {
            pollfd entry = {m_fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(quiet.count())) <= 0 || (entry.revents & POLLIN) == 0)
                return got;
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
};

TEST(line_monitor, what_a_program_left_unread_is_not_kept_for_the_next)
{
    // The board's side: the monitor opens the terminal end, the test speaks for the part.
    int board_fd = -1;
    int board_terminal = -1;
    char board_name[256];
    ASSERT_EQ(openpty(&board_fd, &board_terminal, board_name, nullptr, nullptr), 0);
    ::close(board_terminal);
    terminal board(board_fd);
    line_monitor monitor(board_name);

    {
        // The first program reads the part's greeting, then closes before the part's second
        // line, with a 'C' in it, has been read.
        terminal first(::open(monitor.host_side().c_str(), O_RDWR | O_NOCTTY));
        ASSERT_TRUE(monitor.wait_for_host(std::chrono::seconds(10)));
        board.write("hello\r\n");
        EXPECT_EQ(first.read_until_quiet(std::chrono::milliseconds(300)), "hello\r\n");
        board.write("R 1F 1C\r\n");
        monitor.wait_for_text_from_part("1C\r\n", std::chrono::seconds(10));
    }
    // The monitor sees the first program go before the next one comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    terminal second(::open(monitor.host_side().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(monitor.wait_for_host(std::chrono::seconds(10)));
    EXPECT_EQ(second.read_until_quiet(std::chrono::milliseconds(300)), "")
        << "a 'C' the part said to the first program would pass for the bootloader's handshake";
    board.write("C");
    EXPECT_EQ(second.read_until_quiet(std::chrono::milliseconds(300)), "C");
    second.write("ok");
    EXPECT_EQ(board.read_until_quiet(std::chrono::milliseconds(300)), "ok");
}

} // namespace
