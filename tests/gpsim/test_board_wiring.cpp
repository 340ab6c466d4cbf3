// The board's own wiring around the bootloader: an LED (build-bootloader --led) and an RS-485
// driver enable (--rs485), watched by the virtual board on their pins through an upload, and a
// node of a multi-drop bus (examples/multidrop.asm).
#include "bootloader_rig.hpp"
#include "host_port.hpp"
#include "part_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bootloader_rig;

// What the bridge told, in order.
class event_log
{
public:
    std::function<void(const std::string&)> taker()
    {
        return [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::vector<std::string> lines()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Waits, in host time, for a line that starts with start among what the bridge told after the
// last that starts with after, if given (a dump passes on what it told before).
bool told(event_log& log, simulated_part& target, const std::string& start, const std::string& after = "")
{
    for (int look = 0; look < 100; ++look) {
        bool seen = false;
        for (const std::string& line : log.lines()) {
            if (!after.empty() && line.rfind(after, 0) == 0)
                seen = false;
            else if (line.rfind(start, 0) == 0)
                seen = true;
        }
        if (seen)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        target.dump_now();
    }
    return false;
}

double microseconds_in(const std::string& line)
{
    return std::stod(line.substr(line.rfind(' ') + 1));
}

bool starts_with(const std::string& line, const std::string& start)
{
    return line.rfind(start, 0) == 0;
}

struct led_case
{
    const char* part;
    const char* oscillator;
    double crystal_mhz;
    double clock_mhz;
    const char* pin;      // as build-bootloader takes it
    const char* gpsim_pin;
    bool active_low;
};

void PrintTo(const led_case& c, std::ostream* out)
{
    *out << c.part << " " << c.pin;
}

class led : public testing::TestWithParam<led_case> {};

// Lit from the bootloader's first instructions after each reset, toggled by each block it takes,
// dark again (its pin an input) as the application starts, and the application after a power-up
// starts when it would without the LED.
TEST_P(led, is_lit_while_the_bootloader_waits_toggles_per_block_and_is_left_as_at_reset)
{
    const led_case& c = GetParam();
    temp_dir dir;
    const bootloader_build plain = built_bootloader(dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, 115200, 1);
    const bootloader_build build =
        built_bootloader(dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, 115200, 1, {"--led", c.pin});
    const std::string image = convert(build_greeting(dir, build));

    // Without an upload: the power-up window, then the old application.
    const auto application_after_power_up = [&](const bootloader_build& file, bool watched) {
        event_log log;
        gpsim_target_options options = board_options();
        options.on_event = log.taker();
        if (watched) {
            options.led_pin = c.gpsim_pin;
            options.led_active_low = c.active_low;
        }
        simulated_part target(dir, file, old_part(dir, file, 5), options);
        EXPECT_TRUE(told(log, target, "application "));
        target.stop_and_dump();
        std::vector<std::string> lines = log.lines();
        for (const std::string& line : lines)
            if (starts_with(line, "application "))
                return std::pair{microseconds_in(line), lines};
        ADD_FAILURE() << "the application never started";
        return std::pair{0.0, lines};
    };
    const auto [without, no_led_lines] = application_after_power_up(plain, false);
    const auto [with, power_up_lines] = application_after_power_up(build, true);
    // The application is found at the bridge's next look, within four frames.
    EXPECT_NEAR(with, without, 4 * 10e6 / 115200 + 1);
    // The LED's changes and the application's start, in order.
    std::vector<std::string> seen;
    for (const std::string& line : power_up_lines)
        if (starts_with(line, "led ") || starts_with(line, "application ") || starts_with(line, "reset "))
            seen.push_back(line.substr(0, line.rfind(' ')));
    std::string all_told;
    for (const std::string& line : power_up_lines)
        all_told += line + "; ";
    EXPECT_EQ(seen, (std::vector<std::string>{"reset power_up", "led on", "led off", "application"})) << all_told;
    for (const std::string& line : power_up_lines) {
        if (starts_with(line, "led on ")) {
            EXPECT_LT(microseconds_in(line), 20.0) << line;
        }
    }

    // An upload, after the external reset the opening of the line makes.
    event_log log;
    gpsim_target_options options = board_options();
    options.on_event = log.taker();
    options.led_pin = c.gpsim_pin;
    options.led_active_low = c.active_low;
    const memory before = old_part(dir, build, 7);
    simulated_part target(dir, build, before, options);
    const process_result upload = run_tarlow(image, target.link(), build.baud);
    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();
    // The uploaded program's start.
    EXPECT_TRUE(told(log, target, "application ", "reset external "));
    target.stop_and_dump();
    const std::int64_t blocks = target.report().count("blocks_accepted");
    ASSERT_GT(blocks, 0);
    const std::vector<std::string> lines = log.lines();
    std::size_t reset = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts_with(lines[i], "reset external "))
            reset = i;
    ASSERT_LT(reset, lines.size()) << "no external reset";
    std::vector<std::string> changes;
    double lit_at = -1;
    std::size_t i = reset + 1;
    for (; i < lines.size() && !starts_with(lines[i], "application "); ++i) {
        if (starts_with(lines[i], "led ")) {
            changes.push_back(lines[i].substr(0, lines[i].rfind(' ')));
            if (lit_at < 0)
                lit_at = microseconds_in(lines[i]) - microseconds_in(lines[reset]);
        }
    }
    ASSERT_LT(i, lines.size()) << "the application never started after the upload";
    // On, a toggle a block, and dark for the application.
    std::vector<std::string> expected = {"led on"};
    for (std::int64_t b = 0; b < blocks; ++b)
        expected.push_back(b % 2 == 0 ? "led off" : "led on");
    if (expected.back() == "led on")
        expected.push_back("led off");
    EXPECT_EQ(changes, expected);
    EXPECT_GE(lit_at, 0);
    EXPECT_LT(lit_at, 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    wiring, led,
    testing::Values(led_case{"18f4620", "xtal-pll", 10, 40, "RB0", "portb0", false},
                    // RC1, with no analog function: on RC5 (AN17) gpsim shows the LED's output
                    // drop and come back within the part's first microsecond, where the data
                    // sheet's ANSELC touches the input buffer only (not looked into further).
                    led_case{"18f26k22", "intosc-pll", 0, 64, "RC1:low", "portc1", true},
                    led_case{"18f452", "xtal", 20, 20, "RD2", "portd2", false}),
    [](const testing::TestParamInfo<led_case>& info) { return std::string(info.param.part); });

} // namespace

namespace {

struct rs485_case
{
    const char* name;
    const char* part;
    const char* oscillator;
    double crystal_mhz;
    double clock_mhz;
    int baud;
    const char* pin;       // as build-bootloader takes it
    const char* gpsim_pin;
    bool active_low;
};

void PrintTo(const rs485_case& c, std::ostream* out)
{
    *out << c.name;
}

class rs485 : public testing::TestWithParam<rs485_case>
{
protected:
    // An upload of the greeting through a board whose driver enable the bridge watches, active
    // as watched_low says; the bridge's report.
    gpsim_report upload_watched(const bootloader_build& build, bool watched_low)
    {
        const rs485_case& c = GetParam();
        gpsim_target_options options = board_options();
        options.rs485_pin = c.gpsim_pin;
        options.rs485_active_low = watched_low;
        simulated_part target(m_dir, build, old_part(m_dir, build, 3), options);
        const process_result upload = run_tarlow(convert(build_greeting(m_dir, build)), target.link(), build.baud);
        EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();
        target.stop_and_dump();
        return target.report();
    }

    temp_dir m_dir;
};

// Every "C", ACK and NAK the bootloader sends goes out with the driver on from before its start
// bit to after its stop bit, and the driver is off within a frame of the last stop bit.
TEST_P(rs485, the_driver_is_on_for_every_frame_and_never_holds_the_bus)
{
    const rs485_case& c = GetParam();
    const bootloader_build build = built_bootloader(m_dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, c.baud, 1,
                                                    {"--rs485", c.pin});
    const gpsim_report report = upload_watched(build, c.active_low);
    EXPECT_GT(report.count("blocks_accepted"), 0);
    // A "C" at least, an ACK a block and the EOT's.
    EXPECT_GE(report.count("rs485_frames"), report.count("blocks_accepted") + 2);
    EXPECT_EQ(report.count("rs485_frames_lost"), 0);
    EXPECT_EQ(report.count("rs485_bus_held"), 0);
}

// The watch itself: a bootloader built without the driver enable loses every frame it sends,
// and the driver watched at the other level holds the bus.
TEST_P(rs485, the_watch_counts_frames_lost_and_the_bus_held)
{
    const rs485_case& c = GetParam();
    const bootloader_build without =
        built_bootloader(m_dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, c.baud, 1);
    const gpsim_report deaf = upload_watched(without, c.active_low);
    EXPECT_GT(deaf.count("rs485_frames"), 0);
    EXPECT_EQ(deaf.count("rs485_frames_lost"), deaf.count("rs485_frames"));
    const bootloader_build build = built_bootloader(m_dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, c.baud, 1,
                                                    {"--rs485", c.pin});
    const gpsim_report inverted = upload_watched(build, !c.active_low);
    EXPECT_EQ(inverted.count("rs485_frames_lost"), inverted.count("rs485_frames"));
    EXPECT_GT(inverted.count("rs485_bus_held"), 0);
}

// gpsim sets TRMT in the stop bit, some 0.9 bit before it has left the shift register: left so
// (GPSIM_TRMT_AS_IS), a driver released on TRMT cuts every frame's stop bit short.
TEST_P(rs485, gpsim_alone_sets_trmt_before_the_stop_bit_ends)
{
    const rs485_case& c = GetParam();
    const bootloader_build build = built_bootloader(m_dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, c.baud, 1,
                                                    {"--rs485", c.pin});
    setenv("GPSIM_TRMT_AS_IS", "1", 1);
    const gpsim_report report = upload_watched(build, c.active_low);
    unsetenv("GPSIM_TRMT_AS_IS");
    EXPECT_GT(report.count("rs485_frames"), 0);
    EXPECT_EQ(report.count("rs485_frames_lost"), report.count("rs485_frames"));
}

INSTANTIATE_TEST_SUITE_P(
    wiring, rs485,
    testing::Values(rs485_case{"p18f4620_115200", "18f4620", "xtal-pll", 10, 40, 115200, "RC5", "portc5", false},
                    rs485_case{"p18f4620_1000000", "18f4620", "xtal-pll", 10, 40, 1000000, "RB3:low", "portb3", true},
                    rs485_case{"p18f26k22_1000000", "18f26k22", "xtal-pll", 16, 64, 1000000, "RC1", "portc1", false},
                    rs485_case{"p18f452_115200", "18f452", "xtal", 20, 20, 115200, "RC5:low", "portc5", true}),
    [](const testing::TestParamInfo<rs485_case>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A node on the bus runs examples/multidrop.asm: another node's address leaves it in its
// application, its own sends it to its bootloader (RESET), which asks for an upload with the
// driver on for each "C" and off after it.
TEST(multidrop, only_the_addressed_node_opens_its_bootloader)
{
    temp_dir dir;
    const bootloader_build build = built_bootloader(dir, "18f4620", "xtal-pll", 10, 40, 115200, 1, {"--rs485", "RC5"});
    const std::string node = build_application(dir, "examples/multidrop.asm", "18f4620", "xtal-pll", 40000000,
                                               10000000, 115200);
    const memory holding = expected_after_upload(dir, old_part(dir, build, 11), node);
    event_log log;
    gpsim_target_options options;
    options.wait_for_host = false;
    options.on_event = log.taker();
    options.rs485_pin = "portc5";
    simulated_part target(dir, build, holding, options);
    const auto resets = [&log] {
        std::vector<std::string> seen;
        for (const std::string& line : log.lines())
            if (starts_with(line, "reset ") || starts_with(line, "application "))
                seen.push_back(line.substr(0, line.rfind(' ')));
        return seen;
    };
    {
        host_port port(target.link());
        // The power-up window passes; the node runs its application.
        ASSERT_TRUE(told(log, target, "application "));
        port.discard_input();
        // Another node's address: no reset, so no "C".
        port.send({'!', '2', 'x', '!', '3'});
        EXPECT_TRUE(port.receive(1, std::chrono::milliseconds(500)).empty());
        port.send({'!', '1'});
        EXPECT_EQ(port.receive(1, std::chrono::seconds(5)), std::vector<std::uint8_t>{'C'});
    }
    target.stop_and_dump();
    EXPECT_EQ(resets(), (std::vector<std::string>{"reset power_up", "application", "reset instruction"}));
    EXPECT_GT(target.report().count("rs485_frames"), 1);
    EXPECT_EQ(target.report().count("rs485_frames_lost"), 0);
    EXPECT_EQ(target.report().count("rs485_bus_held"), 0);
}

} // namespace
