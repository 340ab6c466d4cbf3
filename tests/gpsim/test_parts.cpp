// The rig on every part gpsim simulates: the rig's own firmware (firmware/part_setup.inc)
// assembled for each part and clock, run through the bridge, which must make each family behave
// as its data sheet says where gpsim does not.
#include "rig_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

constexpr unsigned line_rate = 115200;
constexpr std::uint8_t eecon1_wr = 0x02;

byte_string joined(std::initializer_list<byte_string> parts)
{
    byte_string result;
    for (const byte_string& part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

std::string clock_name(double clock_hz)
{
    return std::to_string(static_cast<long long>(clock_hz));
}

// The monitor for the part at its fastest crystal clock.
std::string monitor_for(const part_info& part)
{
    return firmware("monitor-" + std::string(part.name) + "-" + clock_name(part.max_clock_hz));
}

// The monitor's table commands at a full 22-bit address (TBLPTRU through 'U').
class table_access
{
public:
    explicit table_access(monitor& part) : m_part(part) {}

    monitor::timed_result erase(std::uint32_t address)
    {
        select(address);
        return m_part.erase(static_cast<std::uint16_t>(address));
    }
    void load(std::uint32_t address, const byte_string& data)
    {
        select(address);
        m_part.load(static_cast<std::uint16_t>(address), data);
    }
    monitor::timed_result write(std::uint32_t address)
    {
        select(address);
        return m_part.write(static_cast<std::uint16_t>(address));
    }
    byte_string read(std::uint32_t address, std::size_t count)
    {
        select(address);
        return m_part.read(static_cast<std::uint16_t>(address), count);
    }

private:
    void select(std::uint32_t address)
    {
        const auto upper = static_cast<std::uint8_t>(address >> 16);
        if (upper != m_upper)
            m_part.select_upper(upper);
        m_upper = upper;
    }

    monitor& m_part;
    std::uint8_t m_upper = 0;
};

std::vector<const part_info*> every_part_gpsim_simulates()
{
    std::vector<const part_info*> parts;
    for (const part_info& part : all_parts())
        parts.push_back(&part);
    return parts;
}

std::string part_name(const testing::TestParamInfo<const part_info*>& info)
{
    return info.param->name;
}

class every_part : public rig_test, public testing::WithParamInterface<const part_info*>
{
};

// Each part at its fastest crystal clock: every byte value both ways, the last block of its
// flash written and read across the flash end (nothing beyond it: reads give 0, erases and
// writes do nothing), its last data EEPROM byte written, a dump of its sizes and a power cycle
// from that dump. A plain USART is heard with TRISC<6> set, as its data sheet asks.
TEST_P(every_part, runs_the_monitor_at_its_fastest_clock)
{
    const part_info& part = *GetParam();
    const std::uint32_t end = part.flash_bytes;
    const std::uint32_t block = part.write_block_bytes;
    const std::uint32_t last_eeprom = part.eeprom_bytes - 1;
    const byte_string tail = pattern(block, 0xA0);
    start({monitor_for(part)}, part_at(part, part.max_clock_hz, line_rate));
    {
        host_port port(link());
        monitor m(port);
        table_access table(m);
        EXPECT_EQ(m.send_all(), all_byte_values());
        EXPECT_EQ(m.verify_all(all_byte_values()), 256u);

        table.erase(end - flash_row_bytes);
        table.load(end - block, tail);
        table.write(end - block);
        table.erase(end);
        table.load(end, byte_string(block, 0x00));
        table.write(end);
        EXPECT_EQ(table.read(end - block, 2 * block), joined({tail, byte_string(block, 0x00)}));

        m.select_eeprom_high(static_cast<std::uint8_t>(last_eeprom >> 8));
        EXPECT_EQ(m.eeprom_write(static_cast<std::uint8_t>(last_eeprom), 0xA5).eecon1 & eecon1_wr, 0);
        m.select_eeprom_high(0);
        // On the 1 KiB parts EEADRH selected the last byte: the one at 0xFF is another.
        EXPECT_EQ(m.eeprom_read(0xFF), part.has_eeadrh() ? 0xFF : 0xA5);
    }
    const gpsim_report report = target().power_cycle();
    EXPECT_EQ(report.count("framing_errors"), 0);
    EXPECT_EQ(report.count("clock_mismatch"), 0);
    EXPECT_EQ(report.count("firmware_clock_hz"), static_cast<std::int64_t>(part.max_clock_hz));
    const byte_string program = dump_file("program.bin");
    const byte_string eeprom = dump_file("eeprom.bin");
    ASSERT_EQ(program.size(), part.flash_bytes);
    ASSERT_EQ(eeprom.size(), part.eeprom_bytes);
    EXPECT_EQ(slice(program, end - block, block), tail);
    EXPECT_EQ(eeprom[last_eeprom], 0xA5);
    EXPECT_EQ(std::count(eeprom.begin(), eeprom.end(), 0xFF), static_cast<std::ptrdiff_t>(part.eeprom_bytes - 1));
    EXPECT_EQ(dump_file("config.bin").size(), config_bytes);
    {
        host_port port(link());
        monitor m(port);
        table_access table(m);
        EXPECT_EQ(table.read(end - block, block), tail);
        m.select_eeprom_high(static_cast<std::uint8_t>(last_eeprom >> 8));
        EXPECT_EQ(m.eeprom_read(static_cast<std::uint8_t>(last_eeprom)), 0xA5);
    }
}

INSTANTIATE_TEST_SUITE_P(parts, every_part, testing::ValuesIn(every_part_gpsim_simulates()), part_name);

// The watchdog, turned on by software with its postscaler at 1:1, resets the part after the
// data sheet's period (4 ms, 18 ms on the USART parts; gpsim 0.31 gives every part 18 ms), and
// the part runs on from its reset vector with TO clear (each reset is told by the bridge).
TEST_P(every_part, watchdog_resets_after_the_data_sheets_period_and_the_part_runs_on)
{
    const part_info& part = *GetParam();
    std::vector<double> resets_us;
    std::vector<std::string> causes;
    start({firmware("watchdog-" + std::string(part.name) + "-" + clock_name(part.max_clock_hz))},
          [&](gpsim_target_options& options) {
              part_at(part, part.max_clock_hz, line_rate)(options);
              options.wait_for_host = false;
              options.on_event = [&](const std::string& line) {
                  std::istringstream words(line);
                  std::string word, cause;
                  double at = 0;
                  if (words >> word >> cause >> at && word == "reset") {
                      causes.push_back(cause);
                      resets_us.push_back(at);
                  }
              };
          });
    for (int polls = 0; polls < 500 && resets_us.size() < 4; ++polls)
        ASSERT_FALSE(target().wait_stopped(std::chrono::milliseconds(10))) << target().gpsim_output();
    ASSERT_GE(resets_us.size(), 4u);
    causes.resize(4);
    EXPECT_EQ(causes, (std::vector<std::string>{"power_up", "watchdog", "watchdog", "watchdog"}));
    const double period_us = part.watchdog_period_s * 1e6;
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_GT(resets_us[i] - resets_us[i - 1], 0.95 * period_us);
        EXPECT_LT(resets_us[i] - resets_us[i - 1], 1.1 * period_us);
    }
}

// The 18F26K22 ignores SWDTEN unless its configuration says WDTEN = SWON (gpsim 0.31 lets it start
// the watchdog under WDTEN = OFF too).
TEST_F(rig_test, the_18f26k22s_watchdog_stays_off_under_wdten_off_whatever_swdten_says)
{
    const part_info& part = find_part("p18f26k22");
    int resets = 0;
    start({firmware("watchdog_enable_off-p18f26k22-64000000")}, [&](gpsim_target_options& options) {
        part_at(part, part.max_clock_hz, line_rate)(options);
        options.wait_for_host = false;
        options.on_event = [&](const std::string& line) { resets += line.rfind("reset ", 0) == 0; };
    });
    // Some 0.4 s of the part's time at least: a hundred watchdog periods.
    for (int polls = 0; polls < 20; ++polls)
        ASSERT_FALSE(target().wait_stopped(std::chrono::milliseconds(10))) << target().gpsim_output();
    const gpsim_report report = target().stop();
    EXPECT_GT(report.count("simulated_us"), 400000);
    EXPECT_EQ(resets, 1) << "the power-up only";
}

// One part of each family (the 18F4620's are in test_rig.cpp).
std::vector<const part_info*> one_part_of_each_family()
{
    std::vector<const part_info*> parts;
    for (const char* name : {"p18f1320", "p18f14k22", "p18f4321", "p18f252", "p18f448", "p18f2420", "p18f4455",
                             "p18f2525", "p18f26k22", "p18f6520"})
        parts.push_back(&find_part(name));
    return parts;
}

class flash_of_the_family : public rig_test, public testing::WithParamInterface<const part_info*>
{
};

// The rows 0x0800-0x087F start as an old application left them (every byte 0x5A).
TEST_P(flash_of_the_family, erases_a_row_and_writes_a_block_of_the_data_sheets_size)
{
    const part_info& part = *GetParam();
    const std::uint32_t block = part.write_block_bytes;
    start({monitor_for(part), old_application({{0x0800, byte_string(64, 0x5A)}, {0x0840, byte_string(64, 0x5A)}})},
          part_at(part, part.max_clock_hz, line_rate));
    host_port port(link());
    monitor m(port);

    const monitor::timed_result erase = m.erase(0x0851);
    EXPECT_EQ(erase.eecon1 & eecon1_wr, 0);
    // The CPU stalls for 2 ms: Fosc / 4 * 2 ms instruction cycles.
    EXPECT_GE(erase.cycles, static_cast<unsigned>(part.max_clock_hz / 4 * 0.002));
    EXPECT_EQ(m.read(0x0800, 128), joined({byte_string(64, 0x5A), byte_string(64, 0xFF)}));

    // 64 bytes through the holding registers: as many as the part has keep the last ones
    // written (TBLPTR's low bits choose the register), and the write programs their block only.
    const byte_string loaded = pattern(64, 0x01);
    m.load(0x0840, loaded);
    const monitor::timed_result write = m.write(0x0840 + block - 1);
    EXPECT_EQ(write.eecon1 & eecon1_wr, 0);
    const byte_string programmed = joined({byte_string(64, 0x5A), slice(loaded, 64 - block, block),
                                           byte_string(64 - block, 0xFF)});
    EXPECT_EQ(m.read(0x0800, 128), programmed);

    // The holding registers are 0xFF again: another write changes nothing.
    m.write(0x0840 + block % 64);
    EXPECT_EQ(m.read(0x0800, 128), programmed);
}

INSTANTIATE_TEST_SUITE_P(families, flash_of_the_family, testing::ValuesIn(one_part_of_each_family()), part_name);

struct oscillator_case
{
    const char* firmware; // built in CMakeLists.txt
    const char* part;
    double clock_hz;      // what the firmware claims, and gpsim runs at
    unsigned baud;
    double firmware_clock_hz; // what its OSCCON and OSCTUNE select
};

void PrintTo(const oscillator_case& c, std::ostream* out)
{
    *out << c.firmware;
}

class internal_oscillator : public rig_test, public testing::WithParamInterface<oscillator_case>
{
};

// The firmware selects the internal oscillator in CONFIG1H and sets it up through OSCCON (and
// OSCTUNE.PLLEN) for the clock. gpsim runs at the clock the rig gives it; the bridge counts the
// bytes either way while the clock the firmware selected differs from it.
TEST_P(internal_oscillator, counts_the_bytes_while_the_firmware_runs_at_another_clock)
{
    const oscillator_case& c = GetParam();
    const part_info& part = find_part(c.part);
    start({firmware(c.firmware)}, part_at(part, c.clock_hz, c.baud));
    {
        host_port port(link());
        monitor m(port);
        EXPECT_EQ(m.send_all(), all_byte_values());
        EXPECT_EQ(m.verify_all(all_byte_values()), 256u);
    }
    const gpsim_report report = target().stop();
    const bool matches = c.firmware_clock_hz == c.clock_hz;
    EXPECT_EQ(report.count("clock_mismatch"), matches ? 0 : report.count("bytes_to_part") + report.count("bytes_to_host"));
    EXPECT_EQ(report.count("bytes_to_host"), 258);
    EXPECT_EQ(report.count("firmware_clock_hz"), static_cast<std::int64_t>(c.firmware_clock_hz));
    // The dump shows the configuration the firmware gave: the internal oscillator.
    const byte_string config = dump_file("config.bin");
    ASSERT_EQ(config.size(), config_bytes);
    EXPECT_TRUE(selects_internal_oscillator(part, config[1])) << unsigned{config[1]};
}

INSTANTIATE_TEST_SUITE_P(
    set_up, internal_oscillator,
    testing::Values(oscillator_case{"intosc-p18f1220-8000000-19200", "p18f1220", 8e6, 19200, 8e6},
                    oscillator_case{"intosc-p18f14k22-64000000", "p18f14k22", 64e6, 115200, 64e6},
                    oscillator_case{"intosc-p18f2221-32000000-57600", "p18f2221", 32e6, 57600, 32e6},
                    oscillator_case{"intosc-p18f4520-32000000-57600", "p18f4520", 32e6, 57600, 32e6},
                    oscillator_case{"intosc-p18f4550-8000000-19200", "p18f4550", 8e6, 19200, 8e6},
                    oscillator_case{"intosc-p18f4620-32000000-57600", "p18f4620", 32e6, 57600, 32e6},
                    oscillator_case{"intosc-p18f26k22-64000000", "p18f26k22", 64e6, 115200, 64e6},
                    oscillator_case{"intosc-p18f26k22-16000000-19200", "p18f26k22", 16e6, 19200, 16e6}),
    [](const testing::TestParamInfo<oscillator_case>& info) {
        std::string name = info.param.firmware;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

INSTANTIATE_TEST_SUITE_P(
    forgetting_the_pll, internal_oscillator,
    testing::Values(oscillator_case{"forget_pll-p18f14k22-64000000", "p18f14k22", 64e6, 115200, 16e6},
                    oscillator_case{"forget_pll-p18f2221-32000000-57600", "p18f2221", 32e6, 57600, 8e6},
                    oscillator_case{"forget_pll-p18f4520-32000000-57600", "p18f4520", 32e6, 57600, 8e6},
                    oscillator_case{"forget_pll-p18f4620-32000000-57600", "p18f4620", 32e6, 57600, 8e6},
                    oscillator_case{"forget_pll-p18f26k22-64000000", "p18f26k22", 64e6, 115200, 16e6}),
    [](const testing::TestParamInfo<oscillator_case>& info) {
        std::string name = info.param.firmware;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

class serial_pins : public rig_test, public testing::WithParamInterface<const part_info*>
{
};

// The greeting firmware sends "0123456789" as soon as its serial port is set up, then echoes.
// A plain USART drives TX with TRISC<6> set (gpsim would leave the pin an input); an RX pin left
// analog reads 0, so that the part hears nothing of the line (gpsim's 18F1220 and 18F26K22
// received it all the same).
TEST_P(serial_pins, the_greeting_comes_and_the_echo_needs_a_digital_rx_pin)
{
    const part_info& part = *GetParam();
    const std::string suffix = std::string(part.name) + "-" + clock_name(part.max_clock_hz);
    for (const bool rx_analog : {false, true}) {
        if (rx_analog && part.rx_analog.address == 0)
            continue;
        SCOPED_TRACE(rx_analog ? "RX pin left analog" : "RX pin made digital");
        start({firmware((rx_analog ? "greeting_analog_rx-" : "greeting-") + suffix)},
              part_at(part, part.max_clock_hz, line_rate));
        {
            host_port port(link());
            EXPECT_EQ(port.receive(10), byte_string({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
            port.send({'a', 'b'});
            const byte_string echoed = port.receive(2, std::chrono::milliseconds(rx_analog ? 500 : 10000));
            if (rx_analog) {
                // The line held low to the receiver is a break, which it may take for a 0x00.
                EXPECT_EQ(std::count(echoed.begin(), echoed.end(), 0x00), static_cast<std::ptrdiff_t>(echoed.size()));
            }
            else {
                EXPECT_EQ(echoed, byte_string({'a', 'b'}));
            }
        }
        const gpsim_report report = target().stop();
        EXPECT_EQ(report.count("framing_errors"), 0);
        EXPECT_EQ(report.count("noise_edges"), 0);
        m_target.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(parts, serial_pins,
                         testing::Values(&find_part("p18f1220"), &find_part("p18f14k22"), &find_part("p18f26k22"),
                                         &find_part("p18f452"), &find_part("p18f458"), &find_part("p18f6520")),
                         part_name);

} // namespace
