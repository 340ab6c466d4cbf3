// The bootloader as gpsim, an instruction-level PIC18 simulator nobody here wrote, runs it: HEX
// file -> brimmet -> tarlow (or lrzsz's sx) -> pseudo-terminal -> the simulated part's EUSART
// -> flash and EEPROM, then the part's memory dumped and compared byte for byte. Every part
// starts out holding an old program and old EEPROM content, so that a row the bootloader should
// not touch, or one it forgets to erase, shows.
#include "bootloader_rig.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace bootloader_rig;

struct upload_case
{
    std::string name;
    std::string processor;
    std::string hex;            // in examples/, or "random" for the largest image there is
};

void PrintTo(const upload_case& c, std::ostream* out) { *out << c.name; }

class bootloader_upload : public testing::TestWithParam<upload_case> {};

TEST_P(bootloader_upload, tarlow_programs_exactly_what_the_hex_file_says)
{
    const upload_case& c = GetParam();
    temp_dir dir;
    const std::string hex = c.hex == "random" ? write_random_program(dir, "random.hex", 0x200, 0x10000, true, 7)
                                              : copy_example(dir, c.hex);
    const std::string image = convert(hex);
    const memory before = old_part(dir, c.processor, 11);

    simulated_part part(dir, c.processor, before);
    const process_result upload = run_tarlow(image, part.link());
    const memory after = part.stop_and_dump();

    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
    EXPECT_NE(upload.out.find("Upload was successful."), std::string::npos) << upload.out;
    EXPECT_EQ(upload.err, "");
    expect_memory(after, expected_after_upload(dir, before, hex));
    // Each program row once: no row was erased or written twice.
    EXPECT_EQ(part.report().count("flash_writes"), program_rows(hex)) << part.report_line();
}

INSTANTIATE_TEST_SUITE_P(
    examples, bootloader_upload,
    testing::Values(upload_case{"blink_p18f4620", "p18f4620", "blink.hex"},
                    upload_case{"greeting_p18f4620", "p18f4620", "greeting.hex"},
                    upload_case{"greeting_p18f2620", "p18f2620", "greeting.hex"},
                    upload_case{"every_row_and_eeprom_byte", "p18f4620", "random"}),
    [](const testing::TestParamInfo<upload_case>& info) { return info.param.name; });

TEST(bootloader, uploaded_program_runs_and_greets_on_the_line)
{
    temp_dir dir;
    const std::string image = convert(copy_example(dir, "greeting.hex"));
    simulated_part part(dir, "p18f4620", old_part(dir, "p18f4620", 12));

    // A serial monitor between tarlow and the part, as a logic analyser on the wire: it keeps the
    // part's side open after tarlow has closed its own, and hears what the program then says.
    line_monitor monitor(part.link());
    const process_result upload = run_tarlow(image, monitor.host_side());
    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();

    const std::string greeting = "Hello from the PIC18F4620: the upload worked.\r\n";
    const std::string heard = monitor.wait_for_text_from_part(greeting, std::chrono::seconds(20));
    EXPECT_NE(heard.find(greeting), std::string::npos) << printable(heard);
    // The greeting comes after the ACK of the EOT: the bootloader started the program.
    EXPECT_NE(heard.find(std::string("\x06", 1) + greeting), std::string::npos) << printable(heard);
}

struct refused_case
{
    std::string name;
    std::vector<unsigned char> record_start;   // the first bytes of the one record; zeros follow
    unsigned char byte_at_100 = 0;             // a filler byte, zero in a well-formed record
};

void PrintTo(const refused_case& c, std::ostream* out) { *out << c.name; }

class bootloader_refuses : public testing::TestWithParam<refused_case> {};

TEST_P(bootloader_refuses, record_with_nak_until_tarlow_gives_up_and_writes_nothing)
{
    const refused_case& c = GetParam();
    temp_dir dir;
    std::string record(128, '\0');
    for (std::size_t i = 0; i < c.record_start.size(); ++i)
        record[i] = static_cast<char>(c.record_start[i]);
    if (c.record_start[0] == 0x01)
        record.replace(3, 64, 64, '\x5A');
    record[100] = static_cast<char>(c.byte_at_100);
    const std::string image = dir.file("crafted.ldr");
    write_file(image, record);

    const memory before = old_part(dir, "p18f4620", 13);
    simulated_part part(dir, "p18f4620", before);
    const process_result upload = run_tarlow(image, part.link());
    const memory after = part.stop_and_dump();

    EXPECT_EQ(upload.exit_code, 1);
    EXPECT_NE(upload.err.find("Error: Too many errors aborting."), std::string::npos) << upload.err;
    EXPECT_EQ(count_of(upload.out, "Warning: Negative reply (NAK) from receiver."), 10u) << upload.out;
    expect_memory(after, before);
    EXPECT_EQ(part.report().count("flash_writes"), 0) << part.report_line();
    EXPECT_EQ(part.report().count("flash_erases"), 0) << part.report_line();
}

INSTANTIATE_TEST_SUITE_P(
    crafted, bootloader_refuses,
    testing::Values(refused_case{"row_in_the_boot_block", {0x01, 0x01, 0x00}},
                    refused_case{"row_at_zero", {0x01, 0x00, 0x00}},
                    refused_case{"row_just_below_the_application", {0x01, 0x01, 0xC0}},
                    refused_case{"misaligned_row", {0x01, 0x02, 0x20}},
                    refused_case{"unknown_kind", {0x02, 0x02, 0x00}},
                    refused_case{"program_filler_not_zero", {0x01, 0x02, 0x00}, 0x01},
                    refused_case{"eeprom_filler_not_zero", {0x00, 0x00, 0x10, 0x42}, 0x80},
                    refused_case{"eeprom_address_above_255", {0x00, 0x01, 0x10, 0x42}}),
    [](const testing::TestParamInfo<refused_case>& info) { return info.param.name; });

TEST(bootloader, lrzsz_sx_flashes_an_image_too)
{
    temp_dir dir;
    const std::string hex = write_random_program(dir, "patch.hex", 0x3000, 0x3800, true, 21);
    const std::string image = convert(hex);
    const memory before = old_part(dir, "p18f4620", 14);

    simulated_part part(dir, "p18f4620", before);
    const process_result upload = run_sx(dir, image, part.link());
    const memory after = part.stop_and_dump();

    EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
    expect_memory(after, expected_after_upload(dir, before, hex));
}

}  // namespace
