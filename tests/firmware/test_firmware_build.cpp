// The bootloader as the build makes it: the committed HEX files are what the source gives, the
// settings are checked at assembly time, and nothing lands outside the boot block.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string source_dir = SOURCE_DIR;
const std::string bootloader = source_dir + "/firmware/bootloader.asm";
const std::string check_firmware = source_dir + "/firmware/check_firmware.py";

process_result gpasm(const std::vector<std::string>& options, const std::string& hex, const std::string& source)
{
    std::vector<std::string> argv{"gpasm", "-w", "2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", hex, source});
    return run_process("/usr/bin/gpasm", argv);
}

// The program-memory bytes a HEX file gives, by address (srec_cat, nobody's code here, reads it).
std::string boot_block(const temp_dir& dir, const std::string& hex)
{
    const std::string bin = dir.file("boot.bin");
    const process_result r = run_process("/usr/bin/srec_cat", {"srec_cat", hex, "-intel", "-crop", "0", "0x200",
                                                               "-fill", "0xFF", "0", "0x200", "-o", bin, "-binary"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(bin);
}

class firmware_part : public testing::TestWithParam<std::string> {};

TEST_P(firmware_part, committed_hex_is_what_the_source_assembles_to)
{
    const std::string name = "bootloader-" + GetParam() + ".hex";
    EXPECT_EQ(read_file(std::string(BUILT_DIR) + "/" + name), read_file(source_dir + "/firmware/" + name))
        << "firmware/" << name << " is not what firmware/bootloader.asm assembles to: rebuild and commit it";
}

TEST_P(firmware_part, fits_the_boot_block_and_keeps_the_vectors)
{
    const std::string hex = source_dir + "/firmware/bootloader-" + GetParam() + ".hex";
    const process_result r = run_process(PYTHON, {"python3", check_firmware, hex});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("of 512 bytes of program memory"), std::string::npos) << r.out;

    temp_dir dir;
    const std::string block = boot_block(dir, hex);
    ASSERT_EQ(block.size(), 0x200u);
    // bra 0x208 at 0x0008 and bra 0x218 at 0x0018: offsets (0x200 - 2) / 2 = 0xFF words.
    EXPECT_EQ(block.substr(0x08, 2), std::string("\xFF\xD0", 2));
    EXPECT_EQ(block.substr(0x18, 2), std::string("\xFF\xD0", 2));
}

INSTANTIATE_TEST_SUITE_P(parts, firmware_part, testing::Values("p18f4620", "p18f2620"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

struct clock_case
{
    std::string clock_hz;
    std::string baud;
    int brg;             // SPBRG the build must load, or -1 when it must refuse the pair
};

class firmware_clock : public testing::TestWithParam<clock_case> {};

TEST_P(firmware_clock, baud_rate_generator_is_set_or_the_pair_refused)
{
    const clock_case& c = GetParam();
    temp_dir dir;
    const process_result r = gpasm({"-p", "p18f4620", "-D", "CLOCK_HZ=" + c.clock_hz, "-D", "BAUD=" + c.baud},
                                   dir.file("b.hex"), bootloader);
    if (c.brg < 0) {
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.out.find("baud-rate error"), std::string::npos) << r.out << r.err;
        return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The first instruction is movlw low(SPBRG value): 0x0E kk, stored low byte first.
    const std::string block = boot_block(dir, dir.file("b.hex"));
    EXPECT_EQ(static_cast<unsigned char>(block[0]), c.brg);
    EXPECT_EQ(static_cast<unsigned char>(block[1]), 0x0E);
}

INSTANTIATE_TEST_SUITE_P(settings, firmware_clock,
                         testing::Values(clock_case{"40000000", "115200", 86},   // 114,943 Bd, -0.22 %
                                         clock_case{"16000000", "38400", 103},   // 38,462 Bd, +0.16 %
                                         clock_case{"10000000", "9600", 3},      // 9,615 Bd: SPBRGH = 1, SPBRG = 3
                                         clock_case{"4000000", "115200", -1},    // 111,111 Bd, -3.5 %
                                         clock_case{"1000000", "115200", -1}),   // 125,000 Bd, +8.5 %
                         [](const testing::TestParamInfo<clock_case>& info) {
                             return info.param.clock_hz + "_Hz_" + info.param.baud + "_Bd";
                         });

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
    const process_result r = run_process("/usr/bin/gpasm", {"gpasm", "-o", dir.file("greeting.hex"),
                                                            source_dir + "/examples/greeting.asm"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir.file("greeting.hex")), read_file(source_dir + "/examples/greeting.hex"));
}

}  // namespace
