#include "run_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const std::string tarlow = TARLOW_PATH;

// lrzsz's rx, reached through a pseudo-terminal that socat makes. rx gets a pipe, not the
// pseudo-terminal itself: on a terminal it flushes the line as it exits and its last ACK can
// be lost. timeout bounds the whole exchange, so a sender left waiting sees the device go.
class rx_receiver
{
public:
    explicit rx_receiver(const temp_dir& dir) : m_port(dir.file("port"))
    {
        // rx refuses absolute output paths, so it runs in the directory.
        const std::string command = "cd '" + dir.path() + "' && exec timeout 30 socat pty,raw,echo=0,link=port " +
                                    "EXEC:'rx -q -c out.bin' 2>socat.log";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start socat");
    }

    ~rx_receiver()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    rx_receiver(const rx_receiver&) = delete;
    rx_receiver& operator=(const rx_receiver&) = delete;

    bool wait_for_port() const
    {
        for (int i = 0; i < 1000; ++i) {
            if (file_exists(m_port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // socat's exit code, or -1 when it was still running at the limit.
    int wait_for_exit()
    {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    const std::string& port() const { return m_port; }

private:
    std::string m_port;
    pid_t m_pid = -1;
};

class rx_interoperability : public testing::TestWithParam<std::size_t>
{
};

TEST_P(rx_interoperability, rx_receives_the_file_padded_with_blanks)
{
    const std::size_t length = GetParam();
    std::string content(length, '\0');
    std::mt19937 random(static_cast<unsigned>(length));
    for (char& c : content)
        c = static_cast<char>(random());
    temp_dir dir;
    write_file(dir.file("app.ldr"), content);

    rx_receiver rx(dir);
    ASSERT_TRUE(rx.wait_for_port());
    const process_result result = run_process(tarlow, {"tarlow", dir.file("app.ldr"), rx.port(), "115200"});
    const int rx_exit = rx.wait_for_exit();

    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string success = "\nUpload was successful.\n";
    ASSERT_GE(result.out.size(), success.size());
    EXPECT_EQ(result.out.substr(result.out.size() - success.size()), success);
    EXPECT_EQ(rx_exit, 0) << read_file(dir.file("socat.log"));
    ASSERT_TRUE(file_exists(dir.file("out.bin")));
    std::string expected = content;
    expected.resize((length + 127) / 128 * 128, ' ');
    EXPECT_EQ(read_file(dir.file("out.bin")), expected);
}

// One block; a short last block; block numbers past 255.
INSTANTIATE_TEST_SUITE_P(tarlow, rx_interoperability, testing::Values(128, 300, 300 * 128 + 5),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return "bytes_" + std::to_string(info.param);
                         });

} // namespace
