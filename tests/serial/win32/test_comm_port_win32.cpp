// Runs under wine, started by wine_com_port_test.sh, which joins COM5 and COM12 by a socat
// pseudo-terminal pair: what one port sends, the other receives.
#include "comm_port.hpp"

#include "cex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

const char* const near_device = "COM5";
// Above COM9, CreateFileA needs the \\.\ prefix, which the port adds.
const char* const far_device = "COM12";

std::string open_error(comm_port& port, const char* device, int baud)
{
    try {
        port.open(device, baud, 0, 3000);
    }
    catch (const cex& error) {
        return error.message();
    }
    return "";
}

class com_pair_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_near.open(near_device, 19200, 0, 2000);
        m_far.open(far_device, 19200, 0, 2000);
    }

    static void send(comm_port& port, const bytes& data)
    {
        port.write(data.data(), static_cast<std::uint32_t>(data.size()));
    }

    static bytes receive(comm_port& port, std::size_t count)
    {
        bytes got;
        std::uint8_t byte = 0xAA;
        while (got.size() < count && port.read(byte) == read_ok)
            got.push_back(byte);
        return got;
    }

    comm_port m_near;
    comm_port m_far;
};

bytes all_byte_values()
{
    bytes values(256);
    for (int i = 0; i < 256; ++i)
        values[i] = static_cast<std::uint8_t>(i);
    return values;
}

TEST_F(com_pair_test, every_byte_value_arrives_unchanged_both_ways)
{
    const bytes sent = all_byte_values();
    send(m_near, sent);
    EXPECT_EQ(receive(m_far, sent.size()), sent);
    send(m_far, sent);
    EXPECT_EQ(receive(m_near, sent.size()), sent);
}

TEST_F(com_pair_test, a_lone_nul_byte_is_delivered)
{
    send(m_far, {0x00});
    std::uint8_t byte = 0xAA;
    ASSERT_EQ(m_near.read(byte), read_ok);
    EXPECT_EQ(byte, 0x00);
}

TEST_F(com_pair_test, a_block_arrives_whole)
{
    bytes block(133);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    send(m_near, block);
    EXPECT_EQ(receive(m_far, block.size()), block);
}

TEST_F(com_pair_test, read_times_out_when_nothing_arrives)
{
    m_near.close();
    m_near.open(near_device, 19200, 0, 200);
    const auto start = clock_type::now();
    std::uint8_t byte;
    EXPECT_EQ(m_near.read(byte), read_timeout);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 1500);
}

TEST_F(com_pair_test, purge_drops_what_was_received_before)
{
    send(m_far, {'a', 'b', 'c'});
    std::uint8_t byte = 0;
    ASSERT_EQ(m_near.read(byte), read_ok); // the bytes have come through
    ASSERT_EQ(byte, 'a');
    // The relay may pass the rest on a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    m_near.purge_input();
    send(m_far, {'z'});
    ASSERT_EQ(m_near.read(byte), read_ok);
    EXPECT_EQ(byte, 'z');
}

// The DCB takes any rate: the uploader runs at 1,000,000 Bd, and at 500,000 for the parts whose
// baud-rate generator reaches no more.
class com_pair_at : public ::testing::TestWithParam<int> {};

TEST_P(com_pair_at, a_block_goes_both_ways_at_the_rate)
{
    comm_port near_port, far_port;
    ASSERT_EQ(open_error(near_port, near_device, GetParam()), "");
    ASSERT_EQ(open_error(far_port, far_device, GetParam()), "");
    bytes block(133);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 11 + 3);
    near_port.write(block.data(), static_cast<std::uint32_t>(block.size()));
    bytes got;
    std::uint8_t byte = 0;
    while (got.size() < block.size() && far_port.read(byte) == read_ok)
        got.push_back(byte);
    EXPECT_EQ(got, block);
}

INSTANTIATE_TEST_SUITE_P(rates, com_pair_at, ::testing::Values(115200, 500000, 1000000));

TEST(comm_port_errors, a_missing_port_is_named_as_typed)
{
    comm_port port;
    EXPECT_EQ(open_error(port, "COM7", 19200), "Error: Cannot open com port: COM7");
    EXPECT_EQ(open_error(port, "COM42", 19200), "Error: Cannot open com port: COM42");
}

} // namespace
