#include "part_table.hpp"

#include "run_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace {

// What gputils' processor database says of the part: its program memory and EEPROM range.
struct gputils_sizes
{
    std::uint32_t flash_bytes = 0;
    std::uint32_t eeprom_bytes = 0;
};

gputils_sizes gputils_says(const part_info& part)
{
    const process_result r = run_process(GPASM_PROGRAM_PATH, {"gpasm", "-s16", "-p", part.name});
    gputils_sizes sizes;
    std::smatch found;
    if (std::regex_search(r.out, found, std::regex("Program Size +: (\\d+) bytes")))
        sizes.flash_bytes = static_cast<std::uint32_t>(std::stoul(found[1]));
    if (std::regex_search(r.out, found, std::regex("EEPROM Range +: 0xF00000 - 0x([0-9A-F]+)")))
        sizes.eeprom_bytes = static_cast<std::uint32_t>(std::stoul(found[1], nullptr, 16)) - 0xF00000 + 1;
    return sizes;
}

// Each part once; the 28 gpsim simulates run as themselves, every other one as one of those of its
// own family with at least its memory, whose flash model then holds it to its own.
TEST(part_table, knows_each_part_once_and_runs_it_as_a_part_gpsim_has)
{
    std::set<std::string> names;
    std::size_t own = 0;
    for (const part_info& part : all_parts()) {
        names.insert(part.name);
        if (part.runs_as_itself()) {
            ++own;
            continue;
        }
        const part_info& model = find_part(part.model);
        EXPECT_STREQ(model.model, model.name) << part.name << " runs as a part that gpsim has no model of either";
        EXPECT_STREQ(model.family, part.family) << part.name;
        EXPECT_GE(model.flash_bytes, part.flash_bytes) << part.name;
        EXPECT_GE(model.eeprom_bytes, part.eeprom_bytes) << part.name;
        EXPECT_STREQ(model.tx_pin, part.tx_pin) << part.name;
        EXPECT_STREQ(model.rx_pin, part.rx_pin) << part.name;
    }
    EXPECT_EQ(names.size(), all_parts().size());
    EXPECT_EQ(own, 28u);
    EXPECT_STREQ(find_part("p18f45k22").model, "p18f26k22");
    EXPECT_EQ(find_part("p18f13k22").write_block_bytes, 8u);
}

TEST(part_table, agrees_with_gputils_on_every_flash_and_eeprom_size)
{
    for (const part_info& part : all_parts()) {
        const gputils_sizes sizes = gputils_says(part);
        EXPECT_EQ(part.flash_bytes, sizes.flash_bytes) << part.name;
        EXPECT_EQ(part.eeprom_bytes, sizes.eeprom_bytes) << part.name;
        EXPECT_EQ(part.has_eeadrh(), sizes.eeprom_bytes > 256) << part.name;
    }
}

// The pins gputils' header for the part names TX2 and RX2 at, in gpsim's names ("portb6"): the
// bit's name in a PORTx section of the header. Empty for a part with one serial port.
std::pair<std::string, std::string> second_port_in_header(const part_info& part)
{
    std::ifstream header(std::string(GPUTILS_HEADERS) + "/" + part.name + ".inc");
    EXPECT_TRUE(header) << part.name;
    std::pair<std::string, std::string> pins;
    std::string port;
    const std::regex section(";----- PORT([A-Z]) Bits.*");
    const std::regex bit("(TX2|RX2) +EQU +H'000([0-7])'.*");
    for (std::string line; std::getline(header, line);) {
        std::smatch found;
        if (std::regex_match(line, found, section))
            port = found[1];
        else if (line.rfind(";-----", 0) == 0)
            port.clear();
        else if (!port.empty() && std::regex_match(line, found, bit))
            (found[1] == "TX2" ? pins.first : pins.second) =
                "port" + std::string(1, static_cast<char>(port[0] - 'A' + 'a')) + std::string(found[2]);
    }
    return pins;
}

TEST(part_table, gives_the_second_serial_port_where_gputils_has_one_on_the_same_pins)
{
    std::size_t with_two = 0;
    for (const part_info& part : all_parts()) {
        const auto [tx2, rx2] = second_port_in_header(part);
        EXPECT_EQ(part.has_second_port(), !tx2.empty()) << part.name;
        EXPECT_EQ(part.tx2_pin, tx2) << part.name;
        EXPECT_EQ(part.rx2_pin, rx2) << part.name;
        with_two += part.has_second_port() ? 1 : 0;
    }
    // The 18F26K22 family's sixteen and the 18F6520 and 18F8520.
    EXPECT_EQ(with_two, 18u);
}

TEST(part_table, an_unknown_part_is_refused_with_the_known_names)
{
    try {
        find_part("p18f4680");
        FAIL() << "p18f4680 was found";
    }
    catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("processor p18f4680 is not supported"), std::string::npos) << message;
        for (const part_info& part : all_parts())
            EXPECT_NE(message.find(part.name), std::string::npos) << part.name;
    }
    EXPECT_STREQ(find_part("p18f26k22").family, "18F26K22");
}

struct clock_case
{
    const char* part;
    std::uint8_t config1h;
    std::uint8_t osccon;
    std::uint8_t osctune;
    double expected_hz; // 0: the primary oscillator, whose frequency the board decides
};

void PrintTo(const clock_case& c, std::ostream* out)
{
    *out << c.part << " CONFIG1H=" << unsigned{c.config1h} << " OSCCON=" << unsigned{c.osccon}
         << " OSCTUNE=" << unsigned{c.osctune};
}

class selected_clock : public testing::TestWithParam<clock_case>
{
};

TEST_P(selected_clock, is_the_data_sheets)
{
    const clock_case& c = GetParam();
    const std::optional<double> clock = selected_clock_hz(find_part(c.part), c.config1h, c.osccon, c.osctune);
    if (c.expected_hz == 0)
        EXPECT_FALSE(clock) << *clock;
    else
        EXPECT_EQ(clock.value_or(0), c.expected_hz);
}

// CONFIG1H FOSC: 0x08 INTIO (67/2), 0x06 HSPLL, 0x02 HS; 0x0B INTOSC with HS for USB on the
// 18F4550. OSCCON: IRCF in bits 6-4, SCS in bits 1-0. OSCTUNE.PLLEN is bit 6.
INSTANTIATE_TEST_SUITE_P(
    cases, selected_clock,
    testing::Values(clock_case{"p18f4620", 0x08, 0x70, 0x40, 32e6}, clock_case{"p18f4620", 0x08, 0x70, 0x00, 8e6},
                    clock_case{"p18f4620", 0x08, 0x60, 0x40, 16e6}, clock_case{"p18f4620", 0x08, 0x50, 0x40, 2e6},
                    clock_case{"p18f4620", 0x08, 0x72, 0x40, 8e6}, // SCS = 1x: no PLL
                    clock_case{"p18f4620", 0x08, 0x40, 0x00, 1e6}, // as at power-on
                    clock_case{"p18f4620", 0x06, 0x70, 0x40, 0}, clock_case{"p18f4620", 0x02, 0x72, 0x00, 8e6},
                    clock_case{"p18f4620", 0x02, 0x71, 0x00, 32768},
                    clock_case{"p18f2221", 0x08, 0x70, 0x40, 32e6}, clock_case{"p18f4520", 0x09, 0x70, 0x40, 32e6},
                    clock_case{"p18f1220", 0x08, 0x00, 0x00, 31250}, // as at power-on
                    clock_case{"p18f1220", 0x08, 0x70, 0x40, 8e6},    // no PLL for its INTOSC
                    clock_case{"p18f4550", 0x0B, 0x70, 0x40, 8e6}, clock_case{"p18f4550", 0x0E, 0x70, 0x00, 0},
                    clock_case{"p18f14k22", 0x08, 0x70, 0x40, 64e6}, clock_case{"p18f14k22", 0x08, 0x70, 0x00, 16e6},
                    clock_case{"p18f14k22", 0x08, 0x60, 0x40, 32e6}, clock_case{"p18f14k22", 0x08, 0x30, 0x00, 1e6},
                    clock_case{"p18f26k22", 0x18, 0x70, 0x00, 16e6}, // PLLCFG is for external clocks only
                    clock_case{"p18f26k22", 0x08, 0x70, 0x40, 64e6}, clock_case{"p18f26k22", 0x12, 0x00, 0x00, 0},
                    clock_case{"p18f452", 0x26, 0x00, 0x00, 0}));

} // namespace
