// The bootloader as gpsim, an instruction-level PIC18 simulator nobody here wrote, runs it: HEX
// file -> brimmet -> tarlow (or lrzsz's sx) -> pseudo-terminal -> the simulated part's serial
// port -> flash and EEPROM, then the part's memory dumped and compared byte for byte. Every part
// starts out holding an old program and old EEPROM content, so that a row the bootloader should
// not touch, or one it forgets to erase, shows. Each test runs on one part of every data-sheet
// family (and the 18F4620), each with one of its ready-made files.
#include "bootloader_rig.hpp"
#include "part_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace bootloader_rig;

std::string test_name(const testing::TestParamInfo<bootloader_build>& info)
{
    return info.param.name();
}

class bootloader : public testing::TestWithParam<bootloader_build> {};

TEST_P(bootloader, tarlow_programs_every_row_and_eeprom_byte_exactly)
{
    const bootloader_build& build = GetParam();
    const part_info& part = find_part(build.processor);
    temp_dir dir;
    const std::string hex = write_random_program(dir, "random.hex", 0x200, part.flash_bytes, true, 7);
    const std::string image = convert(hex);
    const memory before = old_part(dir, build, 11);

    simulated_part target(dir, build, before);
    const process_result upload = run_tarlow(image, target.link(), build.baud);
    const memory after = target.stop_and_dump();

    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();
    EXPECT_NE(upload.out.find("Upload was successful."), std::string::npos) << upload.out;
    EXPECT_EQ(upload.err, "");
    expect_memory(after, expected_after_upload(dir, before, hex));
    // Each row erased once and written in the part's write blocks; no row twice. The EEPROM bytes
    // the part held already are not written again.
    const std::int64_t rows = program_rows(hex);
    EXPECT_EQ(target.report().count("flash_erases"), rows + erased_again(part)) << target.report_line();
    EXPECT_EQ(target.report().count("flash_writes"), rows * (64 / part.write_block_bytes)) << target.report_line();
    int changed_eeprom_bytes = 0;
    for (std::size_t a = 0; a < 256; ++a)
        changed_eeprom_bytes += before.eeprom[a] != after.eeprom[a];
    EXPECT_EQ(target.report().count("eeprom_writes"), changed_eeprom_bytes) << target.report_line();
    EXPECT_EQ(target.report().count("clock_mismatch"), 0) << target.report_line();
}

TEST_P(bootloader, uploaded_program_runs_and_greets_on_the_line)
{
    const bootloader_build& build = GetParam();
    temp_dir dir;
    const std::string image = convert(build_greeting(dir, build));
    simulated_part target(dir, build, old_part(dir, build, 12));

    // A serial monitor between tarlow and the part, as a logic analyser on the wire: it keeps the
    // part's side open after tarlow has closed its own, and hears what the program then says.
    line_monitor monitor(target.link());
    const process_result upload = run_tarlow(image, monitor.host_side(), build.baud);
    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();

    const std::string greeting = greeting_text(build);
    const std::string heard = monitor.wait_for_text_from_part(greeting, std::chrono::seconds(20));
    // The greeting comes after the ACK of the EOT: the bootloader started the program.
    EXPECT_NE(heard.find(std::string("\x06", 1) + greeting), std::string::npos) << printable(heard);
}

TEST_P(bootloader, lrzsz_sx_flashes_an_image_too)
{
    const bootloader_build& build = GetParam();
    const part_info& part = find_part(build.processor);
    temp_dir dir;
    const std::uint32_t first = part.flash_bytes / 2;
    const std::string hex = write_random_program(dir, "patch.hex", first, first + part.flash_bytes / 8, true, 21);
    const std::string image = convert(hex);
    const memory before = old_part(dir, build, 14);

    simulated_part target(dir, build, before);
    const process_result upload = run_sx(dir, image, target.link());
    const memory after = target.stop_and_dump();

    EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();
    expect_memory(after, expected_after_upload(dir, before, hex));
}

INSTANTIATE_TEST_SUITE_P(families, bootloader, testing::ValuesIn(family_representatives()), test_name);

TEST(bootloader_example, blink_lands_exactly)
{
    temp_dir dir;
    const std::string hex = copy_example(dir, "blink.hex");
    const memory before = old_part(dir, "p18f4620", 11);
    simulated_part target(dir, "p18f4620", before);
    const process_result upload = run_tarlow(convert(hex), target.link());
    const memory after = target.stop_and_dump();
    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();
    expect_memory(after, expected_after_upload(dir, before, hex));
}

struct refused_case
{
    std::string name;
    std::vector<unsigned char> record_start;   // the first bytes of the one record; zeros follow
    unsigned char byte_at_100 = 0;             // a filler byte, zero in a well-formed record
    unsigned char byte_at_20 = 0;              // one more: filler in an EEPROM record
};

struct refusal
{
    bootloader_build build;
    refused_case crafted;
};

// The crafted records, and on a part with less than 64 KB of flash one at the end of its flash.
std::vector<refusal> refusals()
{
    std::vector<refusal> all;
    for (const bootloader_build& build : family_representatives()) {
        std::vector<refused_case> cases = {
            {"row_in_the_boot_block", {0x01, 0x01, 0x00}},
            {"row_at_zero", {0x01, 0x00, 0x00}},
            {"row_just_below_the_application", {0x01, 0x01, 0xC0}},
            {"misaligned_row", {0x01, 0x02, 0x20}},
            {"unknown_kind", {0x02, 0x02, 0x00}},
            {"program_filler_not_zero", {0x01, 0x02, 0x00}, 0x01},
            {"eeprom_filler_not_zero", {0x00, 0x00, 0x10, 0x42}, 0x80},
            {"eeprom_filler_not_zero_near_its_data", {0x00, 0x00, 0x10, 0x42}, 0x00, 0x01},
            {"eeprom_address_above_255", {0x00, 0x01, 0x10, 0x42}}};
        const std::uint32_t flash_end = find_part(build.processor).flash_bytes;
        if (flash_end < 0x10000)
            cases.push_back({"row_at_the_end_of_flash",
                             {0x01, static_cast<unsigned char>(flash_end >> 8), 0x00}});
        for (const refused_case& crafted : cases)
            all.push_back({build, crafted});
    }
    return all;
}

void PrintTo(const refusal& c, std::ostream* out) { *out << c.build.name() << " " << c.crafted.name; }

class bootloader_refuses : public testing::TestWithParam<refusal> {};

TEST_P(bootloader_refuses, record_with_nak_until_tarlow_gives_up_and_writes_nothing)
{
    const bootloader_build& build = GetParam().build;
    const refused_case& c = GetParam().crafted;
    temp_dir dir;
    std::string record(128, '\0');
    for (std::size_t i = 0; i < c.record_start.size(); ++i)
        record[i] = static_cast<char>(c.record_start[i]);
    if (c.record_start[0] == 0x01)
        record.replace(3, 64, 64, '\x5A');
    record[100] = static_cast<char>(c.byte_at_100);
    record[20] = static_cast<char>(record[20] | c.byte_at_20);
    const std::string image = dir.file("crafted.ldr");
    write_file(image, record);

    const memory before = old_part(dir, build, 13);
    simulated_part target(dir, build, before);
    const process_result upload = run_tarlow(image, target.link(), build.baud);
    const memory after = target.stop_and_dump();

    expect_refused_until_tarlow_gave_up(upload);
    expect_memory(after, before);
    EXPECT_EQ(target.report().count("flash_writes"), 0) << target.report_line();
    EXPECT_EQ(target.report().count("flash_erases"), 0) << target.report_line();
    EXPECT_EQ(target.report().count("eeprom_writes"), 0) << target.report_line();
}

INSTANTIATE_TEST_SUITE_P(crafted, bootloader_refuses, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal>& info) {
                             return info.param.build.name() + "_" + info.param.crafted.name;
                         });

}  // namespace
