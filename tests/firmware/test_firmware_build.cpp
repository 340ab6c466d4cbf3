// The bootloader as the build makes it: the committed ready-made set is what the source gives,
// build-bootloader makes any other combination or names the reason it cannot, and nothing lands
// outside the boot block.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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

process_result build(const temp_dir& dir, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"python3", build_bootloader});
    arguments.insert(arguments.end(), {"-o", dir.file("boot.hex")});
    return run_process(PYTHON, arguments);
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

struct refusal_case
{
    std::string name;
    std::vector<std::string> arguments;
    std::string reason; // what the message must say
    std::string also = {}; // and, when given, this too
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

class build_bootloader_refuses : public testing::TestWithParam<refusal_case> {};

TEST_P(build_bootloader_refuses, with_the_reason_and_no_hex_file)
{
    const refusal_case& c = GetParam();
    temp_dir dir;
    const process_result r = build(dir, c.arguments);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err.rfind("build-bootloader: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.also), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage: gpasm"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("boot.hex")));
}

INSTANTIATE_TEST_SUITE_P(
    combinations, build_bootloader_refuses,
    testing::Values(
        refusal_case{"unknown_part", {"--part", "18f4525", "--osc", "xtal", "--crystal", "20"},
                     "unknown part 18f4525; the bootloader serves 18f1220, 18f1320"},
        refusal_case{"clock_above_the_part", {"--part", "18f4620", "--osc", "xtal-pll", "--crystal", "12"},
                     "CLOCK_HZ is above the most this part runs at"},
        refusal_case{"crystal_above_the_pll", {"--part", "18f26k22", "--osc", "xtal-pll", "--crystal", "20"},
                     "CLOCK_HZ is above the most this part runs at"},
        refusal_case{"crystal_above_hs", {"--part", "18f4550", "--osc", "xtal", "--crystal", "24"},
                     "CRYSTAL_HZ is above the most an HS crystal runs at"},
        refusal_case{"pll_that_is_not_four_times", {"--part", "18f452", "--osc", "xtal-pll", "--crystal", "8", "--clock", "40"},
                     "With the 4x PLL CLOCK_HZ is four times CRYSTAL_HZ"},
        refusal_case{"usb_pll_crystal", {"--part", "18f4550", "--osc", "xtal-pll", "--crystal", "10"},
                     "needs a 4, 8, 12, 16 or 20 MHz crystal"},
        refusal_case{"no_internal_oscillator", {"--part", "18f452", "--osc", "intosc", "--clock", "8"},
                     "This part has no internal oscillator"},
        refusal_case{"pll_on_the_internal_oscillator_of_a_part_without", {"--part", "18f1320", "--osc", "intosc-pll", "--clock", "32"},
                     "This part's PLL cannot take the internal oscillator"},
        refusal_case{"internal_oscillator_rate", {"--part", "18f2620", "--osc", "intosc", "--clock", "6"},
                     "The internal oscillator gives 8, 4, 2, 1 or 0.5 MHz"},
        refusal_case{"rate_more_than_2_percent_off", {"--part", "18f4620", "--osc", "intosc", "--clock", "8"},
                     "The baud-rate error for this CLOCK_HZ and BAUD is more than 2 %"},
        refusal_case{"rate_too_fast_for_the_loop", {"--part", "18f2550", "--osc", "intosc", "--clock", "8", "--baud", "1000000"},
                     "BAUD is too fast for the bootloader at this CLOCK_HZ"},
        refusal_case{"crystal_missing", {"--part", "18f4620", "--osc", "xtal"}, "--osc xtal needs --crystal"},
        // Refused before gpasm runs: the firmware's own checks would name BOOT_WINDOW_S and the like.
        refusal_case{"window_0", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--window", "0"},
                     "--window 0: the window after an external reset or the RESET instruction must be 1 to 255 seconds",
                     "0 is not a window"},
        refusal_case{"window_256", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--window", "256"},
                     "--window 256: the window after an external reset or the RESET instruction must be 1 to 255",
                     "The window after a power-up or brown-out is --power-up-window"},
        refusal_case{"idle_0", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--idle", "0"},
                     "--idle 0: the silence after which an upload is given up must be 1 to 255 seconds"},
        refusal_case{"power_up_window_1001", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--power-up-window", "1001"},
                     "--power-up-window 1001: give 0 to 1000 ms, or whole seconds up to 255000 ms",
                     "0: the application at once after a power-up or brown-out"},
        refusal_case{"power_up_window_negative", {"--part", "18f4620", "--osc", "xtal", "--crystal", "20", "--power-up-window", "-1"},
                     "--power-up-window -1: give 0 to 1000 ms", "the next of 8, 16, 32, 63, 125, 250, 500 or 1000 ms"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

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
    const std::string ending = "of 512 bytes, power-up window " + c.summary + "\n";
    ASSERT_GE(r.out.size(), ending.size());
    EXPECT_EQ(r.out.substr(r.out.size() - ending.size()), ending) << r.out;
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
