// The bootloader as the build makes it: the committed ready-made set is what the source gives,
// build-bootloader makes any other combination or names the reason it cannot, and nothing lands
// outside the boot block.
#include "intel_hex_reader.hpp"
#include "ready_made.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string source_dir = SOURCE_DIR;
const std::string build_bootloader = source_dir + "/firmware/build-bootloader";
const std::string check_firmware = source_dir + "/firmware/check_firmware.py";

std::set<std::string> names_in(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

process_result build(const temp_dir& dir, std::vector<std::string> arguments, const std::string& name = "boot")
{
    arguments.insert(arguments.begin(), {"python3", build_bootloader});
    arguments.insert(arguments.end(), {"-o", dir.file(name + ".hex"), "--listing", dir.file(name + ".lst")});
    return run_process(PYTHON, arguments);
}

std::map<std::uint32_t, std::uint8_t> hex_bytes(const std::string& path)
{
    std::istringstream text(read_file(path));
    intel_hex_reader reader(text);
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::uint32_t address = 0;
    std::uint8_t value = 0;
    while (reader.read_byte(address, value))
        bytes[address] = value;
    return bytes;
}

// The options of one configuration setting in gputils' header for the part, by their __CONFIG
// symbols: "_WDT_ON_2H" gives {"ON": 0xFF}, with "OFF" and the rest of WDT's options in 2H.
std::map<std::string, std::uint8_t> header_options(const std::string& part, const std::string& setting,
                                                   const std::string& byte)
{
    // Without std::regex: GCC 12 warns on its internals under the sanitizers' optimisation.
    std::ifstream header(std::string(GPUTILS_HEADERS) + "/p" + part + ".inc");
    const std::string prefix = "_" + setting + "_";
    const std::string suffix = "_" + byte;
    std::map<std::string, std::uint8_t> options;
    for (std::string line; std::getline(header, line);) {
        std::istringstream words(line);
        std::string symbol, equ, value;
        if (!(words >> symbol >> equ >> value) || equ != "EQU" || symbol.rfind(prefix, 0) != 0 ||
            symbol.size() <= prefix.size() + suffix.size() ||
            symbol.compare(symbol.size() - suffix.size(), suffix.size(), suffix) != 0 || value.size() != 5 ||
            value.rfind("H'", 0) != 0 || value.back() != '\'')
            continue;
        const std::string option = symbol.substr(prefix.size(), symbol.size() - prefix.size() - suffix.size());
        options[option] = static_cast<std::uint8_t>(std::stoul(value.substr(2, 2), nullptr, 16));
    }
    return options;
}

// The source lines that put code into program memory, by line number and text, comments left off:
// "ADDRESS CODE [CODE] LINE TEXT ; comment" in gpasm's listing.
std::multiset<std::string> code_lines(const std::string& listing)
{
    std::istringstream text(read_file(listing));
    std::multiset<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        if (line.size() < 12 || line.find_first_not_of("0123456789ABCDEF") != 6 || line[6] != ' ' ||
            line.find_first_not_of("0123456789ABCDEF", 7) != 11 || std::stoul(line.substr(0, 6), nullptr, 16) >= 0x200)
            continue;
        std::istringstream words(line.substr(11));
        std::string word, number;
        // Further words of code (four hex digits each), then the source's line number.
        while (words >> word && word.size() == 4 && word.find_first_not_of("0123456789ABCDEF") == std::string::npos)
            ;
        number = word;
        if (number.size() != 5 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string source;
        std::getline(words, source);
        source = source.substr(0, source.find(';'));
        const std::size_t first = source.find_first_not_of(' ');
        const std::size_t last = source.find_last_not_of(' ');
        source = first == std::string::npos ? "" : source.substr(first, last - first + 1);
        lines.insert(number + " " + source);
    }
    return lines;
}

std::multiset<std::string> minus(const std::multiset<std::string>& a, const std::multiset<std::string>& b)
{
    std::multiset<std::string> rest = a;
    for (const std::string& line : b)
        if (const auto found = rest.find(line); found != rest.end())
            rest.erase(found);
    return rest;
}

TEST(ready_made_set, committed_files_are_what_the_source_builds)
{
    const std::string committed = source_dir + "/firmware/ready-made";
    const std::set<std::string> names = names_in(committed);
    ASSERT_EQ(names, names_in(BUILT_DIR)) << "firmware/ready-made is not what build-bootloader --ready-made makes: "
                                             "rebuild it and commit the result";
    ASSERT_GT(names.size(), 100u);
    for (const std::string& name : names)
        EXPECT_EQ(read_file(committed + "/" + name), read_file(std::string(BUILT_DIR) + "/" + name))
            << "firmware/ready-made/" << name << " is not what the source builds: rebuild and commit it";
}

TEST(ready_made_set, first_release_names_are_their_new_names_twins)
{
    const std::string set = source_dir + "/firmware/ready-made/";
    for (const std::string part : {"18f4620", "18f2620"})
        EXPECT_EQ(read_file(set + "bootloader-p" + part + ".hex"),
                  read_file(set + "bootloader-" + part + "-xtal10-pll-40mhz-115200.hex"));
}

TEST(build_bootloader, builds_a_combination_outside_the_set_and_says_what_it_made)
{
    temp_dir dir;
    const process_result r = build(dir, {"--part", "18f452", "--osc", "xtal", "--crystal", "18.432", "--baud", "57600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 18.432 MHz / (16 * 20) = 57,600 exactly: the USART's generator with BRGH set.
    EXPECT_NE(r.out.find("PIC18F452, crystal (HS), 18.432 MHz, 57,600 Bd (+0.00 % from 57,600)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    const process_result check = run_process(PYTHON, {"python3", check_firmware, dir.file("boot.hex")});
    EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST(build_bootloader, names_its_file_after_part_oscillator_clock_and_rate)
{
    temp_dir dir;
    const process_result r = run_process("/bin/sh", {"sh", "-c", "cd \"$1\" && python3 \"$2\" --part PIC18F26K22 "
                                                     "--osc intosc-pll --clock 64 --baud 1000000",
                                                     "sh", dir.path(), build_bootloader});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(file_exists(dir.file("bootloader-18f26k22-intosc-pll-64mhz-1000000.hex"))) << r.out;
}

struct naming_case
{
    std::string name;
    std::vector<std::string> arguments;
    std::string file;   // the name it writes
    std::string unlike; // what the success line says the build has other than the ready-made set's
    std::string oscillator;
    double clock_mhz;
    int baud;
};

void PrintTo(const naming_case& c, std::ostream* out) { *out << c.name; }

class build_bootloader_names : public testing::TestWithParam<naming_case> {};

// A build with settings of its own is never named as the ready-made set names its files, yet
// pic18sim reads its part, clock and rate from the name; one that restates the set's settings is
// named as the set's file.
TEST_P(build_bootloader_names, a_build_after_what_it_has_unlike_the_ready_made_set)
{
    const naming_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> command = {"sh", "-c", "cd \"$1\" && shift && exec python3 \"$@\"", "sh", dir.path(),
                                        build_bootloader};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const process_result r = run_process("/bin/sh", command);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{c.file}) << r.out;
    EXPECT_EQ(r.out.rfind(c.file + ": ", 0), 0u) << r.out;
    const std::string ending = c.unlike.empty() ? "\n" : "; unlike the ready-made set: " + c.unlike + "\n";
    ASSERT_GE(r.out.size(), ending.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - ending.size()), ending) << r.out;
    EXPECT_EQ(r.out.find("unlike", 0) == std::string::npos, c.unlike.empty()) << r.out;

    const std::optional<ready_made_file> read = bootloader_named(dir.file(c.file));
    ASSERT_TRUE(read) << "pic18sim cannot read " << c.file;
    EXPECT_EQ(read->part, c.arguments[1]);
    EXPECT_EQ(read->oscillator, c.oscillator);
    EXPECT_DOUBLE_EQ(read->clock_mhz, c.clock_mhz);
    EXPECT_EQ(read->baud, c.baud);
}

INSTANTIATE_TEST_SUITE_P(
    builds, build_bootloader_names,
    testing::Values(
        naming_case{"the_set_s_settings", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10"},
                    "bootloader-18f4620-xtal10-pll-40mhz-115200.hex", "", "xtal-pll", 40, 115200},
        naming_case{"the_set_s_settings_restated",
                    {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10", "--config", "WDT=OFF", "--config",
                     "borv=1", "--window", "5", "--idle", "10", "--power-up-window", "60"},
                    "bootloader-18f4620-xtal10-pll-40mhz-115200.hex", "", "xtal-pll", 40, 115200},
        naming_case{"the_watchdog_on", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10", "--config", "wdt=On"},
                    "bootloader-18f4620-xtal10-pll-40mhz-115200+wdt=on.hex", "WDT=ON (the set: OFF)", "xtal-pll", 40,
                    115200},
        naming_case{"times_and_settings_the_set_leaves_to_the_part",
                    {"--part", "18f26k22", "--osc", "intosc", "--clock", "16", "--baud", "1000000", "--config",
                     "WDTPS=128", "--idle", "20", "--config", "WDTEN=ON", "--window", "10"},
                    "bootloader-18f26k22-intosc-16mhz-1000000+window=10+idle=20+wdten=on+wdtps=128.hex",
                    "--window 10 (the set: 5), --idle 20 (the set: 10), WDTEN=ON (the set: SWON), WDTPS=128 (the set: "
                    "the part's default)",
                    "intosc", 16, 1000000},
        naming_case{"another_power_up_window",
                    {"--part", "18f452", "--osc", "xtal", "--crystal", "16", "--baud", "38400", "--power-up-window", "100"},
                    "bootloader-18f452-xtal16-16mhz-38400+power-up-window=100.hex",
                    "--power-up-window 100 (the set: 63)", "xtal", 16, 38400},
        // The brown-out voltage the set takes goes by the clock: 4.2 V above 25 MHz, 2.7 V below.
        naming_case{"the_brown_out_voltage_of_the_set_at_the_clock",
                    {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config", "BORV=2"},
                    "bootloader-18f4620-xtal20-20mhz-115200.hex", "", "xtal", 20, 115200},
        naming_case{"the_brown_out_voltage_of_the_set_at_another_clock",
                    {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config", "BORV=1"},
                    "bootloader-18f4620-xtal20-20mhz-115200+borv=1.hex", "BORV=1 (the set: 2)", "xtal", 20, 115200},
        // The USB regulator on with the PLL is the set's -usb file; without the PLL the set has none.
        naming_case{"the_usb_regulator_with_the_pll",
                    {"--part", "18f4550", "--osc", "xtal-pll", "--crystal", "20", "--config", "VREGEN=ON"},
                    "bootloader-18f4550-xtal20-pll-48mhz-usb-115200.hex", "", "xtal-pll", 48, 115200},
        naming_case{"the_second_serial_port",
                    {"--part", "18lf25k22", "--osc", "xtal-pll", "--crystal", "16", "--baud", "1000000", "--uart", "2"},
                    "bootloader-18lf25k22-xtal16-pll-64mhz-1000000+uart=2.hex", "--uart 2 (the set: 1)", "xtal-pll", 64,
                    1000000},
        naming_case{"an_led_and_rs485",
                    {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10", "--rs485", "rc5:low", "--led", "RB0"},
                    "bootloader-18f4620-xtal10-pll-40mhz-115200+led=rb0+rs485=rc5-low.hex",
                    "--led RB0 (the set: none), --rs485 rc5:low (the set: none)", "xtal-pll", 40, 115200},
        naming_case{"the_usb_regulator_without_the_pll",
                    {"--part", "18f2550", "--osc", "xtal", "--crystal", "20", "--config", "VREGEN=ON"},
                    "bootloader-18f2550-xtal20-20mhz-115200+vregen=on.hex", "VREGEN=ON (the set: OFF)", "xtal", 20,
                    115200}),
    [](const testing::TestParamInfo<naming_case>& info) { return info.param.name; });

// Restating the set's settings changes no byte: the name that says so is true.
TEST(build_bootloader, restating_the_set_s_settings_builds_the_set_s_file)
{
    temp_dir dir;
    const std::vector<std::string> plain = {"--part", "18f4620", "--osc", "xtal", "--crystal", "20"};
    std::vector<std::string> restated = plain;
    restated.insert(restated.end(), {"--config", "WDT=OFF", "--config", "BORV=2", "--config", "mclre=on",
                                     "--power-up-window", "60"});
    const process_result a = build(dir, plain, "plain");
    const process_result b = build(dir, restated, "restated");
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(read_file(dir.file("plain.hex")), read_file(dir.file("restated.hex")));
}

struct refusal_case
{
    std::string name;
    std::vector<std::string> arguments;
    std::string option; // the options the message names, as given
    std::string reason; // why they do not work
    std::string works;  // and what would
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

class build_bootloader_refuses : public testing::TestWithParam<refusal_case> {};

TEST_P(build_bootloader_refuses, with_the_reason_and_what_works_and_no_hex_file)
{
    const refusal_case& c = GetParam();
    temp_dir dir;
    const process_result r = build(dir, c.arguments);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err.rfind("build-bootloader: " + c.option, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.works), std::string::npos) << r.err;
    // The options' names, never the assembler's symbols or words.
    for (const std::string symbol : {"CLOCK_HZ", "CRYSTAL_HZ", "BAUD ", "BOOT_WINDOW_S", "IDLE_LIMIT_S", "POWER_UP_MS",
                                     "the assembler refuses", "Usage: gpasm"})
        EXPECT_EQ(r.err.find(symbol), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("boot.hex")));
}

INSTANTIATE_TEST_SUITE_P(
    combinations, build_bootloader_refuses,
    testing::Values(
        refusal_case{"unknown_part", {"--part", "18f4680", "--osc", "xtal", "--crystal", "20"}, "--part 18f4680",
                     "not a part the bootloader serves", "it serves 18f1220, 18f1320, 18f14k22"},
        refusal_case{"crystal_above_the_pll", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "12"},
                     "--crystal 12 with --osc xtal-pll", "the PIC18F4620 takes a crystal of 4 to 10 MHz",
                     "the PLL makes four times it, up to 40 MHz"},
        refusal_case{"crystal_above_the_pll_of_a_64_mhz_part", {"--part", "18f26k22", "--osc", "xtal-pll", "--crystal", "20"},
                     "--crystal 20 with --osc xtal-pll", "the PIC18F26K22 takes a crystal of 4 to 16 MHz", "up to 64 MHz"},
        refusal_case{"crystal_above_hs", {"--part", "18f4550", "--osc", "xtal", "--crystal", "24"},
                     "--crystal 24 with --osc xtal", "the PIC18F4550 takes", "an HS crystal of 4 to 20 MHz"},
        refusal_case{"crystal_below_hs", {"--part", "18f4620", "--osc", "xtal", "--crystal", "3.6864"},
                     "--crystal 3.6864 with --osc xtal", "the PIC18F4620 takes", "an HS crystal of 4 to 25 MHz"},
        refusal_case{"pll_that_is_not_four_times", {"--part", "18f452", "--osc", "xtal-pll", "--crystal", "8", "--clock", "40"},
                     "--clock 40 with --osc xtal-pll", "four times the crystal, 32 MHz from --crystal 8",
                     "leave --clock out, or give --crystal 10"},
        refusal_case{"clock_that_is_not_the_crystal", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--clock", "16"},
                     "--clock 16 with --osc xtal", "without the PLL the clock is the crystal's 20 MHz", "give --crystal 16"},
        refusal_case{"usb_pll_crystal", {"--part", "18f4550", "--osc", "xtal-pll", "--crystal", "10"},
                     "--crystal 10 with --osc xtal-pll", "the PIC18F4550 takes", "a 4, 8, 12, 16 or 20 MHz crystal"},
        refusal_case{"usb_pll_clock", {"--part", "18f2455", "--osc", "xtal-pll", "--crystal", "20", "--clock", "40"},
                     "--clock 40 with --osc xtal-pll", "the PIC18F2455 runs at", "48, 32, 24 or 16 MHz"},
        refusal_case{"crystal_missing", {"--part", "18f4620", "--osc", "xtal"}, "--osc xtal needs --crystal",
                     "in MHz", "the PIC18F4620 takes an HS crystal of 4 to 25 MHz"},
        refusal_case{"no_internal_oscillator", {"--part", "18f452", "--osc", "intosc", "--clock", "8"}, "--osc intosc",
                     "the PIC18F452 has no internal oscillator", "give --osc xtal or xtal-pll with --crystal"},
        refusal_case{"pll_on_the_internal_oscillator_of_a_part_without", {"--part", "18f1320", "--osc", "intosc-pll", "--clock", "32"},
                     "--osc intosc-pll", "the PIC18F1320's PLL takes a crystal only",
                     "give --osc intosc with --clock 8, 4, 2, 1 or 0.5, or --osc xtal-pll with --crystal"},
        refusal_case{"internal_oscillator_rate", {"--part", "18f2620", "--osc", "intosc", "--clock", "6"},
                     "--clock 6 with --osc intosc", "internal oscillator", "gives 8, 4, 2, 1 or 0.5 MHz"},
        refusal_case{"internal_oscillator_rate_too_slow_for_the_seconds", {"--part", "18f2620", "--osc", "intosc", "--clock", "0.25"},
                     "--clock 0.25 with --osc intosc", "internal oscillator", "gives 8, 4, 2, 1 or 0.5 MHz"},
        refusal_case{"internal_oscillator_rate_through_the_pll", {"--part", "18f26k22", "--osc", "intosc-pll", "--clock", "48"},
                     "--clock 48 with --osc intosc-pll", "internal oscillator through the PLL", "gives 64 or 32 MHz"},
        refusal_case{"clock_missing", {"--part", "18f26k22", "--osc", "intosc"}, "--osc intosc needs --clock",
                     "in MHz", "gives 16, 8, 4, 2, 1 or 0.5 MHz"},
        refusal_case{"crystal_with_the_internal_oscillator", {"--part", "18f4620", "--osc", "intosc", "--crystal", "8"},
                     "--osc intosc takes no --crystal", "internal oscillator", "gives 8, 4, 2, 1 or 0.5 MHz (--clock)"},
        refusal_case{"rate_more_than_2_percent_off", {"--part", "18f4620", "--osc", "intosc", "--clock", "8"},
                     "--baud 115200 at 8 MHz",
                     "the PIC18F4620's baud-rate generator makes 117,647 Bd, +2.12 % off, more than the 2 %",
                     "Rates that work at 8 MHz: 38400 (+0.16 %), 57600 (-0.80 %), 250000 (exact), 500000 (exact)"},
        refusal_case{"rate_more_than_2_percent_off_this_crystal", {"--part", "18f452", "--osc", "xtal", "--crystal", "16", "--baud", "57600"},
                     "--baud 57600 at 16 MHz", "makes 58,823 Bd, +2.12 % off",
                     "57600 Bd works with --osc xtal and --crystal 7.3728, 10, 11.0592, 12, 14.7456, 18.432, 20 or 24"},
        refusal_case{"rate_below_the_generator", {"--part", "18f452", "--osc", "xtal-pll", "--crystal", "10", "--baud", "2400"},
                     "--baud 2400 at 40 MHz", "baud-rate generator goes no slower than 2,441 Bd",
                     "2400 Bd works with --osc xtal-pll and --crystal 4, 7.3728, 8 or 9.8304"},
        refusal_case{"rate_too_fast_for_the_loop", {"--part", "18f2550", "--osc", "intosc", "--clock", "8", "--baud", "1000000"},
                     "--baud 1000000 at 8 MHz", "a byte lasts 20 instruction cycles, and the bootloader's receive loop needs 40",
                     "Rates that work at 8 MHz: 38400 (+0.16 %), 57600 (-0.80 %), 250000 (exact), 500000 (exact)"},
        refusal_case{"rate_too_fast_for_the_loop_at_this_crystal", {"--part", "18f452", "--osc", "xtal", "--crystal", "10", "--baud", "1000000"},
                     "--baud 1000000 at 10 MHz", "the bootloader's receive loop needs 40", "--crystal 16"},
        refusal_case{"rate_too_slow_for_a_block", {"--part", "18f452", "--osc", "xtal", "--crystal", "20", "--baud", "1200"},
                     "--baud 1200", "a block of 133 bytes takes 1.11 s on the wire",
                     "Rates that work at 20 MHz: 2400 (+0.12 %), 4800 (+0.15 %)"},
        refusal_case{"rate_too_slow_for_the_quiet_wait", {"--part", "18f26k22", "--osc", "xtal-pll", "--crystal", "16", "--baud", "2400"},
                     "--baud 2400 at 64 MHz", "a byte lasts 4.17 ms, longer than the 4.10 ms",
                     "Rates that work at 64 MHz: 4800 (+0.00 %), 9600 (-0.02 %)"},
        refusal_case{"rate_zero", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--baud", "0"}, "--baud 0",
                     "give the line rate in Bd", "e.g. --baud 115200"},
        refusal_case{"power_up_window_too_short_for_the_rate", {"--part", "18f452", "--osc", "xtal", "--crystal", "4", "--baud", "2400",
                                                                "--power-up-window", "8"},
                     "--power-up-window 8 at 2400 Bd", "take 8.3 ms on the wire, and the bootloader listens 7.8125 ms",
                     "give --power-up-window 16 or more, or a faster --baud"},
        // Refused before gpasm runs: the firmware's own checks would name BOOT_WINDOW_S and the like.
        refusal_case{"window_0", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--window", "0"}, "--window 0",
                     "0 is not a window", "must be 1 to 255 seconds"},
        refusal_case{"window_256", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--window", "256"}, "--window 256",
                     "the window after an external reset or the RESET instruction",
                     "must be 1 to 255 seconds. 0 is not a window"},
        refusal_case{"idle_0", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--idle", "0"}, "--idle 0",
                     "the silence after which an upload is given up", "must be 1 to 255 seconds"},
        refusal_case{"power_up_window_1001", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--power-up-window", "1001"},
                     "--power-up-window 1001", "0: the application at once after a power-up or brown-out",
                     "give 0 to 1000 ms, or whole seconds up to 255000 ms"},
        refusal_case{"power_up_window_negative", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--power-up-window", "-1"},
                     "--power-up-window -1", "give 0 to 1000 ms", "the next of 8, 16, 32, 63, 125, 250, 500 or 1000 ms"},
        refusal_case{"oscillator_setting", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20", "--config", "fosc=HSMP"},
                     "--config fosc=HSMP", "the oscillator's settings are the bootloader's own", "use --osc/--crystal/--clock"},
        refusal_case{"extended_instruction_set", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config", "XINST=on"},
                     "--config XINST=on", "assumes the extended instruction set off", "leave XINST=OFF"},
        refusal_case{"write_protected_application_block", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20",
                                                           "--config", "WRT1=ON"},
                     "--config WRT1=ON", "the bootloader writes the application's blocks and reads them back",
                     "CP1=ON keeps the block from a programmer's reads"},
        refusal_case{"write_protected_eeprom", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config", "WRTD=ON"},
                     "--config WRTD=ON", "the bootloader writes an image's EEPROM bytes", "CPD=ON keeps the EEPROM"},
        refusal_case{"setting_given_twice", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config", "WDT=ON",
                                             "--config", "wdt=OFF"},
                     "--config wdt=OFF", "WDT is given twice (--config WDT=ON too)", "give it once"},
        refusal_case{"setting_without_a_value", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config", "WDT"},
                     "--config 'WDT'", "give a setting as NAME=VALUE", "e.g. --config WDT=ON"},
        refusal_case{"setting_that_is_not_a_plain_word", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config",
                                                          "WDT=ON $(touch pwned)"},
                     "--config 'WDT=ON $(touch pwned)'", "a setting's name and value are letters, digits and underscores",
                     "e.g. --config WDT=ON"},
        // gpasm would put the source's #define in its place: BORV = 0.
        refusal_case{"name_of_the_source_as_a_value", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config",
                                                       "BORV=WATCHDOG"},
                     "--config BORV=WATCHDOG", "WATCHDOG is a name of the bootloader's source", "BORV takes 0, 1, 2 or 3"},
        refusal_case{"setting_the_part_does_not_have", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config",
                                                        "WDTEN=ON"},
                     "--config WDTEN=ON", "gpasm refuses it for the PIC18F4620: ",
                     "Setting not found for 18f4620 processor: \"WDTEN\"; the PIC18F4620's settings near it: WDT"},
        refusal_case{"value_the_setting_does_not_have", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--config",
                                                         "MCLRE=ON", "--config", "BORV=7"},
                     "--config BORV=7", "gpasm refuses it for the PIC18F4620: CONFIG Directive Error: Specified value not valid",
                     "BORV takes 0, 1, 2 or 3"},
        refusal_case{"watchdog_without_room", {"--part", "18f1220", "--osc", "intosc", "--clock", "8", "--baud", "57600",
                                               "--config", "WDT=ON"},
                     "--config WDT=ON", "the PIC18F1220's bootloader with --osc intosc has no room for them",
                     "leave the watchdog to the application, which turns it on through SWDTEN"},
        // The second serial port: none on the part, or one no upload has been proven through.
        refusal_case{"second_port_on_a_part_with_one", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--uart", "2"},
                     "--uart 2", "the PIC18F4620 has one serial port (TX RC6, RX RC7)",
                     "The parts with a second: PIC18F23K22, PIC18F24K22, PIC18F25K22, PIC18F26K22, PIC18F43K22"},
        refusal_case{"second_port_on_the_40_pin_k22_parts", {"--part", "18f45k22", "--osc", "xtal", "--crystal", "20",
                                                             "--uart", "2"},
                     "--uart 2", "its TX2 and RX2 are RD6 and RD7, which the simulator's model of the family",
                     "It serves the second port on PIC18F23K22, PIC18F24K22, PIC18F25K22, PIC18F26K22, PIC18LF23K22, "
                     "PIC18LF24K22, PIC18LF25K22, PIC18LF26K22, PIC18F6520 and PIC18F8520; on the PIC18F45K22 use "
                     "--uart 1 (TX RC6, RX RC7)"},
        refusal_case{"third_port", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20", "--uart", "3"},
                     "--uart 3", "the serial port is 1, or 2 on a part with a second one", ""},
        // The board's wiring: pins the part cannot drive or that are taken, and no room for the code.
        refusal_case{"led_on_a_pin_the_part_lacks", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20", "--led", "RD0"},
                     "--led RD0", "the PIC18F26K22 has no RD0 it can drive", "no LATD0 and TRISD0"},
        refusal_case{"led_on_the_serial_port", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20", "--uart", "2",
                                                "--led", "rb6"},
                     "--led rb6", "RB6 is the serial port's TX pin (TX RB6, RX RB7)", "give another pin"},
        refusal_case{"led_level_not_low", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--led", "RB0:high"},
                     "--led RB0:high", "give the pin as the data sheet names it", "e.g. --led RB0 or --led RC5:low"},
        refusal_case{"rs485_on_the_led_s_pin", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--led", "RB0",
                                                "--rs485", "RB0:low"},
                     "--rs485 RB0:low", "--led RB0 drives RB0 already", "give another pin"},
        refusal_case{"led_without_room", {"--part", "18f1220", "--osc", "intosc", "--clock", "8", "--baud", "57600",
                                          "--led", "RB0"},
                     "--led RB0", "has 0 left (512 of its 512 bytes without it)", "drop --led RB0"},
        refusal_case{"led_and_rs485_without_room", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10", "--led",
                                                    "RB0", "--rs485", "RC5", "--config", "WDT=ON"},
                     "--led RB0 and --rs485 RC5", "their code takes 22 bytes (--led RB0: 8, --rs485 RC5: 14)",
                     "drop --led RB0 or --rs485 RC5 or --config WDT=ON"},
        // A power-up window of a second or more, or none, leaves room where the short one does not.
        refusal_case{"rs485_without_room_but_for_the_window", {"--part", "18f2221", "--osc", "xtal", "--crystal", "20",
                                                               "--rs485", "RC5"},
                     "--rs485 RC5", "has 10 left (502 of its 512 bytes without it)",
                     "drop --rs485 RC5, or give --power-up-window 1000 (4 bytes fewer) or --power-up-window 0 (8 bytes "
                     "fewer)"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// What a refusal offers in place of the rate, the crystal, the clock or the window it refuses: each
// builds, through the assembler's own checks, at the error the message gave for it.
struct offer_case
{
    std::string name;
    std::vector<std::string> arguments; // refused
    std::size_t offers;                 // how many the message names, at the least
};

void PrintTo(const offer_case& c, std::ostream* out) { *out << c.name; }

class build_bootloader_offers : public testing::TestWithParam<offer_case> {};

std::vector<std::string> with(std::vector<std::string> arguments, const std::string& option, const std::string& value)
{
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option) {
            arguments[i + 1] = value;
            return arguments;
        }
    arguments.insert(arguments.end(), {option, value});
    return arguments;
}

// The numbers in "10, 11.0592 or 12".
std::vector<std::string> split_list(const std::string& list)
{
    std::vector<std::string> items;
    for (std::size_t at = list.find_first_of("0123456789."); at != std::string::npos;
         at = list.find_first_of("0123456789.", at)) {
        const std::size_t end = std::min(list.find_first_not_of("0123456789.", at), list.size());
        items.push_back(list.substr(at, end - at));
        at = end;
    }
    return items;
}

// The digits that end text before position end ("" if none).
std::string number_before(const std::string& text, std::size_t end)
{
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])))
        --begin;
    return text.substr(begin, end - begin);
}

// The digits text has from position begin on.
std::string number_at(const std::string& text, std::size_t begin)
{
    const std::size_t end = std::min(text.find_first_not_of("0123456789", begin), text.size());
    return text.substr(begin, end - begin);
}

TEST_P(build_bootloader_offers, what_builds)
{
    // The messages are read by hand, without std::regex: GCC 12 warns on its internals under the
    // sanitizers' optimisation.
    const offer_case& c = GetParam();
    temp_dir dir;
    const process_result refused = build(dir, c.arguments);
    ASSERT_EQ(refused.exit_code, 1) << refused.out;
    const std::string& err = refused.err;
    std::vector<std::vector<std::string>> offered;
    std::vector<std::string> errors; // the error the message gives each offered rate, "" for the others
    // "Rates that work at 16 MHz: 19200 (+0.16 %), 250000 (exact)"
    if (const std::size_t at = err.find("Rates that work at "); at != std::string::npos) {
        std::size_t next = err.find(": ", at);
        ASSERT_NE(next, std::string::npos) << err;
        next += 2;
        for (;;) {
            const std::string rate = number_at(err, next);
            const std::size_t open = next + rate.size();
            if (rate.empty() || err.compare(open, 2, " (") != 0)
                break;
            const std::size_t close = err.find(')', open);
            ASSERT_NE(close, std::string::npos) << err;
            const std::string error = err.substr(open + 2, close - open - 2);
            offered.push_back(with(c.arguments, "--baud", rate));
            errors.push_back(error == "exact" ? "+0.00 %" : error);
            if (err.compare(close + 1, 2, ", ") != 0)
                break;
            next = close + 3;
        }
    }
    // "57600 Bd works with --osc xtal and --crystal 10, 11.0592 or 12"
    if (const std::size_t at = err.find(" Bd works with --osc "); at != std::string::npos) {
        const std::string rate = number_before(err, at);
        const std::size_t and_at = err.find(" and --", at);
        ASSERT_FALSE(rate.empty()) << err;
        ASSERT_NE(and_at, std::string::npos) << err;
        const std::size_t option_end = err.find(' ', and_at + 5);
        const std::string option = err.substr(and_at + 5, option_end - and_at - 5);
        ASSERT_TRUE(option == "--crystal" || option == "--clock") << err;
        const std::size_t list_end = std::min(err.find_first_not_of("0123456789., or", option_end), err.size());
        for (const std::string& value : split_list(err.substr(option_end, list_end - option_end))) {
            offered.push_back(with(with(c.arguments, "--baud", rate), option, value));
            errors.push_back("");
        }
    }
    // "give --power-up-window 16 or more"
    if (const std::size_t at = err.find("give --power-up-window "); at != std::string::npos) {
        const std::string window = number_at(err, at + 23);
        ASSERT_FALSE(window.empty()) << err;
        offered.push_back(with(c.arguments, "--power-up-window", window));
        errors.push_back("");
    }
    EXPECT_GE(offered.size(), c.offers) << refused.err;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const process_result r = build(dir, offered[i]);
        std::string given;
        for (const std::string& argument : offered[i])
            given += " " + argument;
        ASSERT_EQ(r.exit_code, 0) << "offered" << given << " after: " << refused.err << "\nbut: " << r.err;
        if (!errors[i].empty()) {
            EXPECT_NE(r.out.find("(" + errors[i] + " from"), std::string::npos) << given << ": " << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    refusals, build_bootloader_offers,
    testing::Values(
        offer_case{"rate_off_on_a_usart", {"--part", "18f452", "--osc", "xtal", "--crystal", "16", "--baud", "57600"}, 10},
        offer_case{"rate_off_on_the_internal_oscillator", {"--part", "18f2620", "--osc", "intosc", "--clock", "4", "--baud", "57600"}, 5},
        offer_case{"rate_off_on_the_usb_pll", {"--part", "18f4550", "--osc", "xtal-pll", "--crystal", "20", "--clock", "16", "--baud", "921600"}, 5},
        offer_case{"rate_below_the_generator", {"--part", "18f452", "--osc", "xtal-pll", "--crystal", "10", "--baud", "2400"}, 8},
        offer_case{"rate_too_fast_for_the_loop", {"--part", "18f14k22", "--osc", "xtal", "--crystal", "8", "--baud", "1000000"}, 4},
        offer_case{"rate_too_slow_for_a_block", {"--part", "18f6520", "--osc", "xtal", "--crystal", "20", "--baud", "1200"}, 4},
        offer_case{"rate_too_slow_for_the_quiet_wait", {"--part", "18f26k22", "--osc", "xtal-pll", "--crystal", "16", "--baud", "2400"}, 11},
        offer_case{"power_up_window_too_short", {"--part", "18f4620", "--osc", "intosc-pll", "--clock", "32", "--baud", "2400",
                                                 "--power-up-window", "16"}, 1}),
    [](const testing::TestParamInfo<offer_case>& info) { return info.param.name; });

struct config_case
{
    std::string name;
    std::vector<std::string> arguments;
    std::string setting;        // as --config takes it
    std::string part;           // the part, its setting and its option in gputils' header
    std::string header_setting;
    std::string option;
    std::string byte;           // "2H": 0x300003
    bool watchdog;              // the bootloader must clear the watchdog
};

void PrintTo(const config_case& c, std::ostream* out) { *out << c.name; }

class build_bootloader_config : public testing::TestWithParam<config_case> {};

// Against the same build without the setting: the HEX differs in the setting's bits alone, and
// the code in the three CLRWDTs the watchdog needs, where the setting turns it on, or not at all.
TEST_P(build_bootloader_config, sets_its_bits_and_changes_nothing_else)
{
    const config_case& c = GetParam();
    temp_dir dir;
    const process_result plain = build(dir, c.arguments, "plain");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    std::vector<std::string> with_setting = c.arguments;
    with_setting.insert(with_setting.end(), {"--config", c.setting});
    const process_result given = build(dir, with_setting, "given");
    ASSERT_EQ(given.exit_code, 0) << given.err;

    const std::map<std::string, std::uint8_t> options = header_options(c.part, c.header_setting, c.byte);
    ASSERT_EQ(options.count(c.option), 1u) << "gputils' header has no _" << c.header_setting << "_" << c.option << "_" << c.byte;
    std::uint8_t field = 0;
    for (const auto& [option, value] : options)
        field |= static_cast<std::uint8_t>(~value);
    ASSERT_NE(field, 0);
    const std::uint32_t address = 0x300000 + (c.byte[0] - '1') * 2 + (c.byte[1] == 'H' ? 1 : 0);

    const auto before = hex_bytes(dir.file("plain.hex"));
    const auto after = hex_bytes(dir.file("given.hex"));
    ASSERT_EQ(after.count(address), 1u);
    EXPECT_EQ(after.at(address) & field, options.at(c.option) & field) << std::hex << int(after.at(address));
    EXPECT_NE(before.at(address) & field, options.at(c.option) & field) << "the setting changes nothing";
    for (std::uint32_t a = 0x300000; a < 0x30000E; ++a) {
        if (a != address) {
            EXPECT_EQ(before.count(a) ? before.at(a) : -1, after.count(a) ? after.at(a) : -1) << std::hex << a;
        }
    }
    EXPECT_EQ(before.at(address) & ~field, after.at(address) & ~field);

    const std::multiset<std::string> plain_code = code_lines(dir.file("plain.lst"));
    const std::multiset<std::string> given_code = code_lines(dir.file("given.lst"));
    ASSERT_GT(plain_code.size(), 100u);
    EXPECT_EQ(minus(plain_code, given_code), std::multiset<std::string>{});
    const std::multiset<std::string> added = minus(given_code, plain_code);
    EXPECT_EQ(added.size(), c.watchdog ? 3u : 0u);
    for (const std::string& line : added)
        EXPECT_NE(line.find(" clrwdt"), std::string::npos) << line;
    std::size_t program_before = 0, program_after = 0;
    for (const auto& [a, value] : before)
        program_before += a < 0x200;
    for (const auto& [a, value] : after)
        program_after += a < 0x200;
    EXPECT_EQ(program_after, program_before + (c.watchdog ? 6 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    settings, build_bootloader_config,
    testing::Values(
        config_case{"watchdog_on_18f4620", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10"}, "wdt=On",
                    "18f4620", "WDT", "ON", "2H", true},
        config_case{"watchdog_on_but_asleep_18f26k22", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20"},
                    "WDTEN=NOSLP", "18f26k22", "WDTEN", "NOSLP", "2H", true},
        config_case{"watchdog_on_18f14k22", {"--part", "18f14k22", "--osc", "xtal", "--crystal", "20"}, "WDTEN=ON",
                    "18f14k22", "WDTEN", "ON", "2H", true},
        // The 18F26K22's files leave the watchdog to SWDTEN; WDTEN=OFF locks it off, with no CLRWDT.
        config_case{"watchdog_locked_off_18f26k22", {"--part", "18f26k22", "--osc", "xtal", "--crystal", "20"},
                    "WDTEN=OFF", "18f26k22", "WDTEN", "OFF", "2H", false},
        // A setting the bootloader makes itself gives way to the user's.
        config_case{"mclr_as_a_port_pin_18f4620", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20"}, "MCLRE=OFF",
                    "18f4620", "MCLRE", "OFF", "3H", false},
        config_case{"brown_out_voltage_18f452", {"--part", "18f452", "--osc", "xtal", "--crystal", "20"}, "BORV=45",
                    "18f452", "BORV", "45", "2L", false},
        config_case{"code_protection_18f2550", {"--part", "18f2550", "--osc", "xtal", "--crystal", "20"}, "CP1=ON",
                    "18f2550", "CP1", "ON", "5L", false},
        config_case{"usb_regulator_on_18f4550", {"--part", "18f4550", "--osc", "xtal-pll", "--crystal", "8", "--clock", "32"},
                    "VREGEN=ON", "18f4550", "VREGEN", "ON", "2L", false}),
    [](const testing::TestParamInfo<config_case>& info) { return info.param.name; });

// Full-speed USB takes its 48 MHz from the 96 MHz PLL divided by 2, whatever crystal feeds the PLL
// (PLLDIV brings it to 4 MHz) and whatever the CPU runs at; without the PLL the USB clock is the
// oscillator as it is, as the ready-made set has it.
TEST(build_bootloader, takes_the_usb_clock_from_the_pll_for_any_crystal_and_clock)
{
    struct usb_clock
    {
        std::vector<std::string> arguments;
        std::string usbdiv, plldiv;
    };
    const std::vector<usb_clock> cases = {
        {{"--part", "18f2550", "--osc", "xtal-pll", "--crystal", "4", "--clock", "16", "--baud", "57600"}, "2", "1"},
        {{"--part", "18f4455", "--osc", "xtal-pll", "--crystal", "12", "--clock", "32"}, "2", "3"},
        {{"--part", "18f4550", "--osc", "xtal-pll", "--crystal", "16", "--clock", "24"}, "2", "4"},
        {{"--part", "18f2455", "--osc", "xtal", "--crystal", "12"}, "1", ""}};
    for (const usb_clock& c : cases) {
        temp_dir dir;
        const process_result r = build(dir, c.arguments);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::uint8_t config1l = hex_bytes(dir.file("boot.hex")).at(0x300000);
        const std::string part = c.arguments[1];
        for (const auto& [setting, option] : {std::pair{std::string("USBDIV"), c.usbdiv}, std::pair{std::string("PLLDIV"), c.plldiv}}) {
            if (option.empty())
                continue;
            const std::map<std::string, std::uint8_t> options = header_options(part, setting, "1L");
            ASSERT_EQ(options.count(option), 1u) << setting << " " << option;
            std::uint8_t field = 0;
            for (const auto& [name, value] : options)
                field |= static_cast<std::uint8_t>(~value);
            EXPECT_EQ(config1l & field, options.at(option) & field) << c.arguments[5] << " MHz: " << setting << " is not " << option;
        }
    }
}

struct power_up_case
{
    std::string name;
    std::vector<std::string> arguments;
    std::string summary; // what the summary line must end with
};

void PrintTo(const power_up_case& c, std::ostream* out) { *out << c.name; }

class build_bootloader_power_up : public testing::TestWithParam<power_up_case> {};

TEST_P(build_bootloader_power_up, builds_and_says_the_window_it_built)
{
    const power_up_case& c = GetParam();
    temp_dir dir;
    const process_result r = build(dir, c.arguments);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(file_exists(dir.file("boot.hex")));
    // The window ends the summary, before what the build has other than the ready-made set's.
    const std::string window = "of 512 bytes, power-up window " + c.summary;
    const std::size_t at = r.out.find(window);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.compare(at + window.size(), std::string::npos, "\n") == 0 ||
                r.out.compare(at + window.size(), 2, "; ") == 0)
        << r.out;
}

// Timer0's periods are 1000 ms / 2^n; below a second the window is the first at least as long as
// asked, two of half that with the PLL on the internal oscillator.
INSTANTIATE_TEST_SUITE_P(
    windows, build_bootloader_power_up,
    testing::Values(
        power_up_case{"default", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10"}, "62.5 ms"},
        power_up_case{"default_with_the_pll_on_the_internal_oscillator",
                      {"--part", "18f4620", "--osc", "intosc-pll", "--clock", "32"}, "62.5 ms (two \"C\"s 31.25 ms apart)"},
        power_up_case{"none", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10", "--power-up-window", "0"}, "none"},
        power_up_case{"rounded_up", {"--part", "18f452", "--osc", "xtal", "--crystal", "20", "--power-up-window", "100"},
                      "125 ms"},
        power_up_case{"shortest", {"--part", "18f452", "--osc", "xtal", "--crystal", "20", "--power-up-window", "1"},
                      "7.8125 ms"},
        power_up_case{"one_second", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "10", "--power-up-window", "1000"},
                      "1 s"},
        power_up_case{"seconds", {"--part", "18f26k22", "--osc", "intosc-pll", "--clock", "64", "--power-up-window", "3000"},
                      "3 s"}),
    [](const testing::TestParamInfo<power_up_case>& info) { return info.param.name; });

TEST(firmware_check, refuses_a_byte_past_the_boot_block_and_allows_configuration)
{
    temp_dir dir;
    // One byte at 0x01FF, configuration bytes at 0x300000; then the same with a byte at 0x0200.
    const std::string inside = ":0101FF00AA55\n:020000040030CA\n:02000000FF0FF0\n:00000001FF\n";
    const std::string outside = ":0101FF00AA55\n:010200005AA3\n:00000001FF\n";
    write_file(dir.file("inside.hex"), inside);
    write_file(dir.file("outside.hex"), outside);

    process_result r = run_process(PYTHON, {"python3", check_firmware, dir.file("inside.hex")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(": 1 of 512 bytes"), std::string::npos) << r.out;

    r = run_process(PYTHON, {"python3", check_firmware, dir.file("outside.hex")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("1 bytes outside 0x0000-0x01FF, the first at 0x200"), std::string::npos) << r.err;
}

TEST(firmware_example, greeting_assembles_as_committed)
{
    temp_dir dir;
    const process_result r = run_process("/usr/bin/gpasm", {"gpasm", "-p", "p18f4620", "-I", source_dir + "/firmware", "-o",
                                                            dir.file("greeting.hex"), source_dir + "/examples/greeting.asm"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir.file("greeting.hex")), read_file(source_dir + "/examples/greeting.hex"));
}

}  // namespace
