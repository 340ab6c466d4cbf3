#include "comm_port.hpp"

#include "cex.hpp"
#include "device_baud.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

bytes all_byte_values()
{
    bytes values(256);
    for (int i = 0; i < 256; ++i)
        values[i] = static_cast<std::uint8_t>(i);
    return values;
}

// A pseudo-terminal: the port opens the device side by name, the test plays the peer on the
// master side and keeps a device-side descriptor of its own to look at the line settings.
class pty_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&m_master, &m_device_fd, nullptr, nullptr, nullptr), 0);
        m_device = ptsname(m_master);
    }

    void TearDown() override
    {
        m_port.close();
        if (m_master >= 0)
            ::close(m_master);
        ::close(m_device_fd);
    }

    void open_port(int baud = 19200, std::uint32_t constant = 0, std::uint32_t multiplier = 2000)
    {
        m_port.open(m_device.c_str(), baud, constant, multiplier);
    }

    void hang_up()
    {
        ::close(m_master);
        m_master = -1;
    }

    void send(const bytes& data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(m_master, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    // What the peer receives: count bytes, or fewer when nothing more comes for a second.
    bytes receive(std::size_t count)
    {
        bytes data;
        std::uint8_t chunk[4096];
        while (data.size() < count) {
            pollfd waiting = {m_master, POLLIN, 0};
            if (poll(&waiting, 1, 1000) <= 0)
                break;
            const ssize_t n = ::read(m_master, chunk, std::min(sizeof chunk, count - data.size()));
            if (n <= 0)
                break;
            data.insert(data.end(), chunk, chunk + n);
        }
        return data;
    }

    termios device_line()
    {
        termios line;
        EXPECT_EQ(tcgetattr(m_device_fd, &line), 0);
        return line;
    }

    int m_master = -1;
    int m_device_fd = -1;
    std::string m_device;
    comm_port m_port;
};

TEST_F(pty_test, open_makes_a_raw_eight_bit_line_without_flow_control)
{
    open_port(19200);
    const termios line = device_line();

    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | IGNBRK | BRKINT), 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B19200));
}

TEST_F(pty_test, close_gives_back_the_line_as_it_was_found)
{
    const termios before = device_line();
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    open_port(115200);
    m_port.close();

    const termios after = device_line();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(pty_test, every_byte_value_arrives_unchanged_from_the_peer)
{
    open_port();
    const bytes sent = all_byte_values();
    send(sent);

    bytes got;
    std::uint8_t byte = 0xAA;
    while (got.size() < sent.size() && m_port.read(byte) == read_ok)
        got.push_back(byte);
    EXPECT_EQ(got, sent);
}

TEST_F(pty_test, every_byte_value_arrives_unchanged_at_the_peer)
{
    open_port();
    const bytes sent = all_byte_values();
    m_port.write(sent.data(), static_cast<std::uint32_t>(sent.size()));
    EXPECT_EQ(receive(sent.size()), sent);
}

TEST_F(pty_test, a_lone_nul_byte_is_delivered)
{
    open_port();
    send({0x00});
    std::uint8_t byte = 0xAA;
    ASSERT_EQ(m_port.read(byte), read_ok);
    EXPECT_EQ(byte, 0x00);
}

class write_size_test : public pty_test, public ::testing::WithParamInterface<std::uint32_t>
{
};

// Larger than the pseudo-terminal's buffer, the last size makes write wait for the reader and
// go on after partial writes.
TEST_P(write_size_test, a_write_arrives_whole)
{
    open_port();
    bytes block(GetParam());
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7 + 1);

    bytes got;
    std::thread peer([&] { got = receive(block.size()); });
    m_port.write(block.data(), static_cast<std::uint32_t>(block.size()));
    peer.join();
    EXPECT_EQ(got, block);
}

INSTANTIATE_TEST_SUITE_P(sizes, write_size_test, ::testing::Values(1u, 133u, 65536u));

struct timeout_case
{
    std::uint32_t constant;
    std::uint32_t multiplier;
};

class read_timeout_test : public pty_test, public ::testing::WithParamInterface<timeout_case>
{
};

// Each case waits 200 ms in all: the constant plus the multiplier for the one byte asked for.
TEST_P(read_timeout_test, read_times_out_when_nothing_arrives)
{
    open_port(19200, GetParam().constant, GetParam().multiplier);
    const auto start = clock_type::now();
    std::uint8_t byte;
    EXPECT_EQ(m_port.read(byte), read_timeout);
    const long long waited = ms_since(start);
    EXPECT_GE(waited, 200);
    EXPECT_LT(waited, 1500);
}

INSTANTIATE_TEST_SUITE_P(timeouts, read_timeout_test,
                         ::testing::Values(timeout_case{0, 200}, timeout_case{200, 0},
                                           timeout_case{120, 80}));

TEST_F(pty_test, read_returns_a_byte_as_soon_as_it_arrives)
{
    open_port(19200, 0, 5000);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send({'C'});
    });
    const auto start = clock_type::now();
    std::uint8_t byte = 0;
    const read_result result = m_port.read(byte);
    const long long waited = ms_since(start);
    peer.join();

    EXPECT_EQ(result, read_ok);
    EXPECT_EQ(byte, 'C');
    EXPECT_LT(waited, 2500);
}

TEST_F(pty_test, read_fails_at_once_on_a_hung_up_device)
{
    open_port(19200, 0, 5000);
    hang_up();
    const auto start = clock_type::now();
    std::uint8_t byte;
    EXPECT_EQ(m_port.read(byte), read_error);
    EXPECT_LT(ms_since(start), 2500);
}

TEST_F(pty_test, writing_to_a_hung_up_device_is_an_error)
{
    open_port();
    hang_up();
    const std::uint8_t block[133] = {0x01};
    try {
        m_port.write(block, sizeof block);
        FAIL() << "a write to a hung-up device was taken as sent";
    }
    catch (const cex& error) {
        EXPECT_EQ(error.message(), "Error while writing to serial port. Error number: " + std::to_string(EIO));
    }
}

TEST_F(pty_test, a_hang_up_ends_a_waiting_read)
{
    open_port(19200, 0, 5000);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hang_up();
    });
    const auto start = clock_type::now();
    std::uint8_t byte;
    const read_result result = m_port.read(byte);
    const long long waited = ms_since(start);
    peer.join();

    EXPECT_EQ(result, read_error);
    EXPECT_LT(waited, 2500);
}

TEST_F(pty_test, purge_drops_what_was_received_before)
{
    open_port();
    send({'a', 'b', 'c'});
    std::uint8_t byte = 0;
    ASSERT_EQ(m_port.read(byte), read_ok); // the bytes have reached the port
    ASSERT_EQ(byte, 'a');

    m_port.purge_input();
    send({'z'});
    ASSERT_EQ(m_port.read(byte), read_ok);
    EXPECT_EQ(byte, 'z');
}

TEST_F(pty_test, purge_on_an_empty_line_is_harmless)
{
    open_port(19200, 0, 200);
    m_port.purge_input();
    std::uint8_t byte;
    EXPECT_EQ(m_port.read(byte), read_timeout);
}

std::string open_error(comm_port& port, const std::string& device, int baud)
{
    try {
        port.open(device.c_str(), baud, 0, 3000);
    }
    catch (const cex& error) {
        return error.message();
    }
    return "";
}

TEST_F(pty_test, a_second_open_of_the_same_device_is_refused)
{
    open_port();
    comm_port second;
    EXPECT_EQ(open_error(second, m_device, 19200), "Error: Cannot open com port: " + m_device);

    m_port.close();
    EXPECT_EQ(open_error(second, m_device, 19200), "");
}

TEST_F(pty_test, a_closed_port_frees_the_device)
{
    {
        comm_port first;
        first.open(m_device.c_str(), 19200, 0, 3000);
    }
    EXPECT_EQ(open_error(m_port, m_device, 19200), "");
}

class refused_baud_test : public pty_test, public ::testing::WithParamInterface<int>
{
};

TEST_P(refused_baud_test, a_refused_rate_ends_open)
{
    EXPECT_EQ(open_error(m_port, m_device, GetParam()), "Error: Unable to configure serial port.");
    // The device is freed with the port.
    m_port.close();
    EXPECT_EQ(open_error(m_port, m_device, 19200), "");
}

INSTANTIATE_TEST_SUITE_P(rates, refused_baud_test, ::testing::Values(0, -9600));

#if defined(__linux__)
class accepted_baud_test : public pty_test, public ::testing::WithParamInterface<int>
{
};

TEST_P(accepted_baud_test, the_rate_is_set_on_the_device)
{
    open_port(GetParam());
    EXPECT_EQ(device_baud(m_device_fd), GetParam());
}

INSTANTIATE_TEST_SUITE_P(rates, accepted_baud_test,
                         ::testing::Values(1200, 19200, 115200, 250000, 31250, 1000000));
#endif

struct bad_device_case
{
    const char* name;
    std::string device;
    std::string message;
};

void PrintTo(const bad_device_case& c, std::ostream* os)
{
    *os << c.name;
}

class bad_device_test : public ::testing::TestWithParam<bad_device_case>
{
};

TEST_P(bad_device_test, open_reports_it)
{
    comm_port port;
    EXPECT_EQ(open_error(port, GetParam().device, 19200), GetParam().message);
}

const std::string missing_device = "/dev/no-such-serial-device";

INSTANTIATE_TEST_SUITE_P(
    devices, bad_device_test,
    ::testing::Values(
        bad_device_case{"missing", missing_device, "Error: Cannot open com port: " + missing_device},
        bad_device_case{"dev_null", "/dev/null", "Error: Cannot setup comm port"}),
    [](const ::testing::TestParamInfo<bad_device_case>& info) { return std::string(info.param.name); });

TEST(comm_port_errors, a_regular_file_is_no_serial_device)
{
    temp_dir dir;
    write_file(dir.file("port"), "");
    comm_port port;
    EXPECT_EQ(open_error(port, dir.file("port"), 19200), "Error: Cannot setup comm port");
}

TEST(comm_port_errors, a_failed_open_leaves_the_port_closed_for_another_try)
{
    comm_port port;
    EXPECT_NE(open_error(port, missing_device, 19200), "");
    EXPECT_EQ(open_error(port, "/dev/null", 19200), "Error: Cannot setup comm port");
}

} // namespace
