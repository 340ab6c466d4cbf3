// The image brimmet writes, read back as memory, must hold exactly what tools nobody here wrote
// read from the same HEX file: srec_cat as the oracle, gpasm and srec_cat as producers.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string brimmet = BRIMMET_PATH;
const std::string source_dir = SOURCE_DIR;

// Both memories start as 0xFF, the value srec_cat_window fills gaps with, so bytes that no record
// sets compare equal.
struct part_memory
{
    std::string program = std::string(0x10000, '\xFF');
    std::string eeprom = std::string(0x100, '\xFF');
};

// Applies the records of a loader image as the bootloader would, checking their layout.
part_memory apply_image(const std::string& image)
{
    part_memory memory;
    EXPECT_EQ(image.size() % 128, 0u);
    for (std::size_t at = 0; at + 128 <= image.size(); at += 128) {
        // Unsigned, because a plain char of 0x80 or more could turn negative and spoil the
        // address.
        const auto* r = reinterpret_cast<const unsigned char*>(image.data() + at);
        if (r[0] == 0x01) {
            const unsigned block = r[1] << 8 | r[2];
            // Alignment also keeps the replace below within the string: the highest block, 0xFFC0,
            // ends exactly at 0x10000, while a misaligned one near the top would lengthen it.
            EXPECT_EQ(block % 64, 0u) << "record at " << at;
            EXPECT_GE(block, 0x200u) << "record at " << at;
            memory.program.replace(block, 64, reinterpret_cast<const char*>(r + 3), 64);
            // 3 header bytes and 64 data bytes leave 61 bytes of the 128, which must be zero.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 67), 61), std::string(61, '\0')) << "record at " << at;
        }
        else {
            EXPECT_EQ(r[0], 0x00) << "record at " << at;
            EXPECT_EQ(r[1], 0x00) << "record at " << at;
            // An EEPROM record carries a single byte: its offset in r[2], its value in r[3]. The
            // offset cannot exceed 0xFF, so it stays inside the 256 bytes.
            memory.eeprom[r[2]] = static_cast<char>(r[3]);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 4), 124), std::string(124, '\0')) << "record at " << at;
        }
    }
    return memory;
}

std::string srec_cat_window(const std::string& hex, const char* first, const char* end, const std::string& out)
{
    // Crop drops everything outside the window, fill closes its gaps, and the negative offset
    // moves its start to 0. Without that offset the EEPROM bytes would sit 0xF00000 bytes into the
    // binary file. The end is exclusive: 0x200 to 0x10000 gives 0xFE00 bytes.
    const process_result r = run_process("/usr/bin/srec_cat",
                                         {"srec_cat", hex, "-intel", "-crop", first, end, "-fill", "0xFF", first, end,
                                          "-offset", std::string("-") + first, "-o", out, "-binary"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(out);
}

void expect_image_matches_srec_cat(const temp_dir& dir, const std::string& hex)
{
    const process_result r = run_process(brimmet, {"brimmet", "18f", hex});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The image is expected beside the input, with the extension replaced: random.hex gives
    // random.ldr.
    const part_memory memory = apply_image(read_file(hex.substr(0, hex.rfind('.')) + ".ldr"));

    // Bytes below 0x200 are left out here; apply_image already rejects records for them.
    // EXPECT_TRUE keeps a mismatch from printing up to 64 KiB of binary, as EXPECT_EQ would.
    EXPECT_TRUE(memory.program.substr(0x200) == srec_cat_window(hex, "0x200", "0x10000", dir.file("program.bin")))
        << "program memory differs for " << hex;
    EXPECT_TRUE(memory.eeprom == srec_cat_window(hex, "0xF00000", "0xF00100", dir.file("eeprom.bin")))
        << "EEPROM differs for " << hex;
}

TEST(against_peers, gpasm_builds_the_bundled_example_as_committed)
{
    temp_dir dir;
    const process_result r = run_process("/usr/bin/gpasm", {"gpasm", "-o", dir.file("blink.hex"), source_dir + "/examples/blink.asm"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Compared as text, so a gpasm that merely splits the records differently fails too.
    EXPECT_EQ(read_file(dir.file("blink.hex")), read_file(source_dir + "/examples/blink.hex"));
}

TEST(against_peers, gpasm_example_matches_srec_cat)
{
    temp_dir dir;
    // Copied first, because the image is written next to its input and would otherwise land in the
    // source tree.
    write_file(dir.file("blink.hex"), read_file(source_dir + "/examples/blink.hex"));
    expect_image_matches_srec_cat(dir, dir.file("blink.hex"));
}

struct generated_case
{
    const char* name;
    std::vector<std::string> generate; // srec_cat generator arguments
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping the bytes of the struct.
void PrintTo(const generated_case& c, std::ostream* os)
{
    *os << c.name;
}

class srec_cat_images : public testing::TestWithParam<generated_case>
{
};

TEST_P(srec_cat_images, image_holds_what_srec_cat_reads)
{
    temp_dir dir;
    const std::string hex = dir.file("random.hex");
    std::vector<std::string> argv{"srec_cat"};
    argv.insert(argv.end(), GetParam().generate.begin(), GetParam().generate.end());
    argv.insert(argv.end(), {"-o", hex, "-intel"});
    // The data may be random because no expected bytes are stored: brimmet and srec_cat both read
    // the file made here.
    const process_result made = run_process("/usr/bin/srec_cat", argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    expect_image_matches_srec_cat(dir, hex);
}

// The sparse case aims at borders: 0x23F and 0x240 lie in different 64-byte blocks, 0x7FFF and
// 0x8000 on either side of the middle, and 0xFFFF and 0xF000FF are the last bytes of their
// memories. The short and long record cases vary how the HEX lines cut the data. Case names become
// test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    against_peers, srec_cat_images,
    testing::Values(
        generated_case{"every_byte",
                       {"-generate", "0x200", "0x10000", "-random", "-generate", "0xF00000", "0xF00100", "-random"}},
        generated_case{"every_byte_short_lines",
                       {"-generate", "0x200", "0x10000", "-random", "-generate", "0xF00000", "0xF00100", "-random",
                        "-line-length=19"}},
        generated_case{"sparse_unaligned_runs",
                       {"-generate", "0x23F", "0x241", "-random", "-generate", "0x1234", "0x1299", "-random",
                        "-generate", "0x7FFF", "0x8001", "-constant", "0x00", "-generate", "0xFFF0", "0x10000", "-random",
                        "-generate", "0xF00010", "0xF00011", "-random", "-generate", "0xF000FF", "0xF00100", "-random"}},
        generated_case{"long_records", {"-generate", "0x200", "0x4000", "-random", "-output_block_size=255"}}),
    [](const testing::TestParamInfo<generated_case>& info) { return std::string(info.param.name); });

} // namespace
