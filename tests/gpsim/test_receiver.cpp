#include "rig_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// The part's serial port at a clock and rate, as the firmware is assembled for it (rate_settings
// in CMakeLists.txt, same names): a bit lasts cycles_per_bit instruction cycles; baud is the
// host's nominal rate.
struct rate
{
    const char* name;
    double clock_hz;
    double baud;
    unsigned cycles_per_bit;
};

void PrintTo(const rate& r, std::ostream* out)
{
    *out << r.name;
}

std::string name_of(const testing::TestParamInfo<rate>& info)
{
    return info.param.name;
}

double part_baud(const rate& r)
{
    return r.clock_hz / 4 / r.cycles_per_bit;
}

const rate r40_115200{"40mhz_115200", 40e6, 115200, 87};                     // BRG16 = BRGH = 1, SPBRG = 86
const rate r40_115200_brgh0{"40mhz_115200_brg16_brgh0", 40e6, 115200, 88};   // BRG16 = 1, BRGH = 0, 21
const rate r40_9600_brgh0{"40mhz_9600_brgh0", 40e6, 9600, 1040};             // BRG16 = BRGH = 0, 64
const rate r20_115200{"20mhz_115200", 20e6, 115200, 43};                     // BRG16 = BRGH = 1, 42
const rate r20_115200_usart{"20mhz_115200_usart", 20e6, 115200, 44};         // BRG16 = 0, BRGH = 1, 10
const rate r8_57600{"8mhz_57600", 8e6, 57600, 35};                           // BRG16 = BRGH = 1, 34
const rate r32_1m{"32mhz_1m", 32e6, 1e6, 8};                                 // BRG16 = BRGH = 1, 7
const rate r40_1m{"40mhz_1m", 40e6, 1e6, 10};                                // BRG16 = BRGH = 1, 9
const rate r40_500k_usart{"40mhz_500k_usart", 40e6, 500000, 20};             // BRG16 = 0, BRGH = 1, 4
const rate r40_2500k{"40mhz_2500k", 40e6, 2.5e6, 4};                        // BRG16 = BRGH = 1, 3

constexpr std::uint8_t rcsta_oerr = 0x02;
constexpr std::uint8_t rcsta_ferr = 0x04;
constexpr std::uint8_t rcsta_cren = 0x10;
constexpr std::uint8_t rcsta_spen = 0x80;
constexpr std::uint8_t pir1_rcif = 0x20;

// The receiver firmware's wait parameter: n * 768 cycles, at least the given number of bits.
std::uint8_t wait_loops(const rate& r, unsigned bits)
{
    return static_cast<std::uint8_t>(bits * r.cycles_per_bit / 768 + 2);
}

class rig_at_rate : public rig_test
{
protected:
    gpsim_target& start_at(const std::string& program, const rate& r, double line_baud)
    {
        return start({firmware(program + "_" + r.name)}, [&r, line_baud](gpsim_target_options& options) {
            options.clock_hz = r.clock_hz;
            options.baud = line_baud;
        });
    }
};

class rates : public rig_at_rate, public testing::WithParamInterface<rate>
{
};

TEST_P(rates, every_byte_value_goes_through_in_both_directions)
{
    // The host at its nominal rate, the part as close to it as its clock allows (up to 1.4% off).
    start_at("monitor", GetParam(), GetParam().baud);
    {
        host_port port(link());
        monitor part(port);
        EXPECT_EQ(part.send_all(), all_byte_values());
        EXPECT_EQ(part.verify_all(all_byte_values()), 256u);
        byte_string reversed = all_byte_values();
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(part.verify_all(reversed), 0u);
    }
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.count("part_bytes"), 1 + 1 + 256 + 1 + 256);
    EXPECT_EQ(report.count("part_framing_errors"), 0);
    EXPECT_EQ(report.count("part_overruns"), 0);
    EXPECT_EQ(report.count("part_false_starts"), 0);
    EXPECT_EQ(report.count("framing_errors"), 0);
}

INSTANTIATE_TEST_SUITE_P(clocks, rates,
                         testing::Values(r40_115200, r40_115200_brgh0, r40_9600_brgh0, r20_115200, r20_115200_usart,
                                         r8_57600, r32_1m, r40_1m, r40_500k_usart, r40_2500k),
                         name_of);

class back_to_back : public rig_at_rate, public testing::WithParamInterface<rate>
{
};

TEST_P(back_to_back, a_long_burst_without_a_gap_is_echoed_whole)
{
    // The line carries the frames with no idle bit between them; the echo sends each byte back
    // as soon as the one before has left, at the same rate, so its FIFO never holds more than
    // a byte or two.
    const rate& r = GetParam();
    byte_string sent(20000);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 13 + 5);
    start_at("echo", r, part_baud(r));
    {
        host_port port(link());
        port.send(sent);
        EXPECT_EQ(port.receive(sent.size(), std::chrono::seconds(60)), sent);
    }
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.count("part_bytes"), 20000);
    EXPECT_EQ(report.count("part_overruns"), 0);
    EXPECT_EQ(report.count("part_framing_errors"), 0);
}

INSTANTIATE_TEST_SUITE_P(fast_rates, back_to_back, testing::Values(r32_1m, r40_1m, r40_500k_usart), name_of);

// The receiver firmware (firmware/receiver.asm) with the line at the part's own rate.
class receiver : public rig_at_rate, public testing::WithParamInterface<rate>
{
protected:
    void SetUp() override
    {
        start_at("receiver", GetParam(), part_baud(GetParam()));
        m_port = std::make_unique<host_port>(link());
    }

    host_port& port() { return *m_port; }

    void expect_it_still_receives()
    {
        EXPECT_EQ(port().ask({'K'}, 1), byte_string{'k'});
    }

    std::unique_ptr<host_port> m_port;
};

TEST_P(receiver, a_third_byte_with_the_fifo_full_sets_oerr_and_stops_it_until_cren_is_cleared)
{
    // Six bytes back to back: 'a' and 'b' fill the FIFO, 'c' overruns, and 'd' to 'f' arrive
    // after the firmware has emptied the FIFO, with OERR still set.
    const byte_string seen = port().ask({'O', wait_loops(GetParam(), 40), 'a', 'b', 'c', 'd', 'e', 'f'}, 6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], 'a');
    EXPECT_EQ(seen[1], 'b');
    EXPECT_EQ(seen[2] & pir1_rcif, 0);
    EXPECT_EQ(seen[3] & (rcsta_oerr | rcsta_spen | rcsta_cren), rcsta_oerr | rcsta_spen | rcsta_cren);
    EXPECT_EQ(seen[4] & pir1_rcif, 0) << "a byte arrived while OERR was set";
    EXPECT_EQ(seen[5] & (rcsta_oerr | rcsta_cren), 0) << "clearing CREN clears OERR";
    expect_it_still_receives();
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.count("part_overruns"), 1);
    EXPECT_EQ(report.count("part_bytes"), 2 + 2 + 1);
}

TEST_P(receiver, ferr_goes_with_its_byte_through_the_fifo)
{
    // The part receives at twice the line's rate: a 0x00 reads as 0x00 with its stop bit low,
    // a 0xFF as 0xFE with a good stop bit.
    const std::uint8_t loops = wait_loops(GetParam(), 30);
    ASSERT_EQ(port().ask({'F', loops}, 1), byte_string{'f'});
    byte_string seen = port().ask({0x00, 0xFF}, 8);
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0] & rcsta_ferr, rcsta_ferr);
    EXPECT_EQ(seen[1], 0x00);
    EXPECT_EQ(seen[2] & rcsta_ferr, 0);
    EXPECT_EQ(seen[3], 0xFE);
    EXPECT_EQ(seen[4] & rcsta_ferr, 0);
    EXPECT_EQ(seen[5] & pir1_rcif, 0);

    ASSERT_EQ(port().ask({'F', loops}, 1), byte_string{'f'});
    seen = port().ask({0xFF, 0x00}, 8);
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0] & rcsta_ferr, 0);
    EXPECT_EQ(seen[1], 0xFE);
    EXPECT_EQ(seen[2] & rcsta_ferr, rcsta_ferr);
    EXPECT_EQ(seen[3], 0x00);
    EXPECT_EQ(seen[4] & rcsta_ferr, rcsta_ferr) << "FERR keeps its state once the FIFO is empty";
    EXPECT_EQ(seen[5] & pir1_rcif, 0);
    EXPECT_EQ(seen[6] & rcsta_ferr, rcsta_ferr) << "clearing CREN leaves FERR";
    EXPECT_EQ(seen[7] & rcsta_ferr, 0) << "clearing SPEN clears FERR";
    expect_it_still_receives();
    EXPECT_EQ(target().stop().count("part_framing_errors"), 2);
}

TEST_P(receiver, nothing_arrives_while_cren_or_spen_is_clear)
{
    // The three bytes follow the command at once: at the fastest rates the first has begun
    // before the firmware clears the bit, and is dropped with the rest of its frame.
    for (const std::uint8_t bit : {rcsta_cren, rcsta_spen}) {
        const byte_string seen = port().ask({'D', bit, wait_loops(GetParam(), 50), 'x', 'y', 'z'}, 2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0] & pir1_rcif, 0) << "with bit " << unsigned{bit} << " clear";
        EXPECT_EQ(seen[1] & (rcsta_spen | rcsta_cren | rcsta_oerr | rcsta_ferr), rcsta_spen | rcsta_cren);
        expect_it_still_receives();
    }
    EXPECT_EQ(target().stop().count("part_bytes"), 2 * (3 + 1));
}

INSTANTIATE_TEST_SUITE_P(clocks, receiver, testing::Values(r40_115200, r40_9600_brgh0, r20_115200_usart, r40_1m),
                         name_of);

struct off_rate
{
    const char* name;
    rate part;
    double sender_factor; // the sender's rate over the part's
};

void PrintTo(const off_rate& c, std::ostream* out)
{
    *out << c.name;
}

class sender_off_rate : public rig_at_rate, public testing::WithParamInterface<off_rate>
{
};

TEST_P(sender_off_rate, within_1_5_percent_every_byte_value_is_received)
{
    start_at("monitor", GetParam().part, part_baud(GetParam().part) * GetParam().sender_factor);
    {
        host_port port(link());
        monitor part(port);
        EXPECT_EQ(part.verify_all(all_byte_values()), 256u);
        EXPECT_EQ(part.send_all(), all_byte_values());
    }
    EXPECT_EQ(target().stop().count("part_framing_errors"), 0);
}

INSTANTIATE_TEST_SUITE_P(cases, sender_off_rate,
                         testing::Values(off_rate{"fast_4_ticks_a_bit", r40_115200, 1.015},
                                         off_rate{"slow_4_ticks_a_bit", r40_115200, 1 / 1.015},
                                         off_rate{"fast_16_ticks_a_bit", r20_115200_usart, 1.015},
                                         off_rate{"slow_16_ticks_a_bit", r20_115200_usart, 1 / 1.015},
                                         off_rate{"fast_at_1_mbd", r40_1m, 1.015},
                                         off_rate{"slow_at_1_mbd", r40_1m, 1 / 1.015}),
                         [](const testing::TestParamInfo<off_rate>& info) { return std::string(info.param.name); });

class sender_5_percent_fast : public rig_at_rate, public testing::WithParamInterface<rate>
{
};

TEST_P(sender_5_percent_fast, loses_bytes)
{
    // Back to back, each frame 5% short: the stop bit's middle on the part's clock, some of a
    // tick after the start edge, falls into the next start bit. The echo goes back at the
    // part's rate, which the bridge (mid-bit from the exact edge) still reads.
    const byte_string sent = all_byte_values();
    start_at("echo", GetParam(), part_baud(GetParam()) * 1.05);
    byte_string received;
    {
        host_port port(link());
        port.send(sent);
        for (byte_string more; !(more = port.receive(4096, std::chrono::milliseconds(300))).empty();)
            received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_NE(received, sent);
    const gpsim_report report = target().stop();
    EXPECT_GT(report.count("part_framing_errors"), 0);
    EXPECT_EQ(report.count("framing_errors"), 0);
}

INSTANTIATE_TEST_SUITE_P(cases, sender_5_percent_fast, testing::Values(r40_115200, r20_115200_usart), name_of);

} // namespace
