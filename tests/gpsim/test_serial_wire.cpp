// The bridge's two ends of the serial line, run on gpsim's own cycle counter with no processor:
// the test moves simulated time and plays the other end of each wire.
#include "serial_wire.hpp"

#include <gpsim/gpsim_time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// gpsim's instruction rate on a 64 MHz part, where the bridge's rates differ the most in cycles
// per bit: 38400 Bd (a pseudo-terminal's rate until a host sets its own) and 115200 Bd.
constexpr double cycles_per_second = 16e6;
constexpr double host_default_baud = 38400;
constexpr double upload_baud = 115200;

void run_cycles(std::uint64_t n)
{
    for (std::uint64_t i = 0; i < n; ++i)
        get_cycles().increment();
}

void run_until(std::uint64_t cycle)
{
    while (get_cycles().get() < cycle)
        get_cycles().increment();
}

struct frames_heard : frame_listener
{
    std::vector<received_frame> frames;
    void frame_started(std::uint64_t) override {}
    void frame_received(const received_frame& frame) override { frames.push_back(frame); }
};

// The part's TX pin sending one 8N1 frame at `baud`; `during(bit)` runs just after each bit's
// edge.
template <typename During>
void send_frame(tx_line_receiver& receiver, std::uint8_t value, double baud, During during)
{
    const double cycles_per_bit = cycles_per_second / baud;
    const std::uint64_t start = get_cycles().get();
    const unsigned bits = 1u << 9 | value << 1;
    for (int bit = 0; bit < 10; ++bit) {
        run_until(start + static_cast<std::uint64_t>(bit * cycles_per_bit + 0.5));
        receiver.line_changed((bits >> bit & 1u) != 0);
        during(bit);
    }
    run_until(start + static_cast<std::uint64_t>(10 * cycles_per_bit + 0.5));
}

// A host sets its rate on the pseudo-terminal as it opens the line, and the part may be sending
// then: after a reset the bootloader's "C" goes out at once. The frame under way keeps the rate it
// started at; the receiver must hear every frame after it at the new one, whichever bit the
// change came in.
TEST(tx_line_receiver, a_rate_set_in_any_bit_of_a_frame_leaves_the_next_frames_heard)
{
    for (int changed_in = 0; changed_in < 10; ++changed_in) {
        SCOPED_TRACE("rate set in bit " + std::to_string(changed_in));
        bit_clock clock(cycles_per_second, host_default_baud);
        frames_heard heard;
        tx_line_receiver receiver(clock, bit_error_settings(), heard, [] { return true; });
        receiver.start(true);
        run_cycles(2000);

        send_frame(receiver, 'C', host_default_baud, [&](int bit) {
            if (bit == changed_in)
                clock.set_baud(upload_baud);
        });
        run_cycles(2000);
        for (std::uint8_t value : {std::uint8_t{0x06}, std::uint8_t{'C'}})
            send_frame(receiver, value, upload_baud, [](int) {});
        run_cycles(2000);

        ASSERT_EQ(heard.frames.size(), 3u);
        EXPECT_EQ(heard.frames[0].value, 'C') << "the frame keeps the rate it started at";
        EXPECT_EQ(heard.frames[1].value, 0x06);
        EXPECT_EQ(heard.frames[2].value, 'C');
        for (const received_frame& frame : heard.frames)
            EXPECT_TRUE(frame.stop_bit_ok);
    }
}

// The host's side the other way: bytes it wrote go out to the part's RX pin frame after frame; a
// rate it sets while one is under way takes effect from the next.
TEST(rx_line_driver, a_rate_set_in_any_bit_of_a_frame_finishes_it_and_sends_the_rest)
{
    for (int changed_in = 0; changed_in < 10; ++changed_in) {
        SCOPED_TRACE("rate set in bit " + std::to_string(changed_in));
        bit_clock clock(cycles_per_second, host_default_baud);
        std::vector<std::pair<std::uint64_t, bool>> levels;
        rx_line_driver driver(clock, bit_error_settings(), [&](bool high) { levels.emplace_back(get_cycles().get(), high); });
        const std::uint8_t bytes[] = {0x01, 0xFE, 0x55};
        const std::uint64_t start = get_cycles().get();
        driver.send(bytes, sizeof bytes);
        run_until(start + static_cast<std::uint64_t>((changed_in + 0.5) * cycles_per_second / host_default_baud));
        clock.set_baud(upload_baud);
        run_cycles(static_cast<std::uint64_t>(40 * cycles_per_second / host_default_baud));

        EXPECT_TRUE(driver.idle()) << "every frame sent";
        EXPECT_EQ(driver.frames_sent(), 3u);
        ASSERT_FALSE(levels.empty());
        EXPECT_TRUE(levels.back().second) << "the line idles high";
        // The first frame at the rate it started at: its stop bit 9 bits after its start bit.
        ASSERT_GE(levels.size(), 10u);
        EXPECT_NEAR(static_cast<double>(levels[9].first - levels[0].first), 9 * cycles_per_second / host_default_baud, 1);
    }
}

} // namespace
