// Every file of the ready-made set, on its part at its clock and line rate, from a part that holds
// an old program: a record at the end of the part's flash refused with nothing written, then an
// upload with tarlow of the greeting example built for the same settings, the part's last row and
// EEPROM bytes 0 and 255, the memory compared byte for byte, and the greeting heard at the
// file's rate. From the internal oscillator, the rig checks that the bootloader set the clock up
// as the file says (the bridge's clock_mismatch).
#include "bootloader_rig.hpp"
#include "hex_file.hpp"
#include "part_table.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace bootloader_rig;

void refuse_the_flash_end_then_flash_first_and_last_rows_and_eeprom_and_greet(const bootloader_build& build)
{
    const part_info& part = find_part(build.processor);
    temp_dir dir;

    auto bytes = read_hex(build_greeting(dir, build));
    std::mt19937 random(static_cast<unsigned>(part.flash_bytes + build.baud));
    for (std::uint32_t a = part.flash_bytes - 64; a < part.flash_bytes; ++a)
        bytes[a] = static_cast<std::uint8_t>(random());
    bytes[hex_eeprom_base + 0xFF] = static_cast<std::uint8_t>(random());
    ASSERT_EQ(bytes.count(hex_eeprom_base), 1u) << "the greeting's blink delay is EEPROM byte 0";
    const std::string hex = dir.file("image.hex");
    write_hex(hex, bytes);
    const std::string image = convert(hex);
    const std::int64_t rows = program_rows(hex);

    const memory before = old_part(dir, build, 17);
    simulated_part target(dir, build, before);
    {
        line_monitor monitor(target.link());
        if (part.flash_bytes < 0x10000) {
            std::string record(128, '\0');
            record[0] = 0x01;
            record[1] = static_cast<char>(part.flash_bytes >> 8);
            record.replace(3, 64, 64, '\x5A');
            write_file(dir.file("flash-end.ldr"), record);
            const process_result refused = run_tarlow(dir.file("flash-end.ldr"), monitor.host_side(), build.baud);
            expect_refused_until_tarlow_gave_up(refused);
        }
        const process_result upload = run_tarlow(image, monitor.host_side(), build.baud);
        ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << target.output();
        const std::string greeting = greeting_text(build);
        const std::string heard = monitor.wait_for_text_from_part(greeting, std::chrono::seconds(20));
        EXPECT_NE(heard.find(std::string("\x06", 1) + greeting), std::string::npos) << printable(heard);
    }
    expect_memory(target.stop_and_dump(), expected_after_upload(dir, before, hex));
    // Only the image's rows were erased and written: nothing of the refused record.
    EXPECT_EQ(target.report().count("flash_erases"), rows + erased_again(part)) << target.report_line();
    EXPECT_EQ(target.report().count("flash_writes"), rows * (64 / part.write_block_bytes)) << target.report_line();
    EXPECT_EQ(target.report().count("clock_mismatch"), 0) << target.report_line();
}

class ready_made_file : public testing::TestWithParam<bootloader_build> {};

TEST_P(ready_made_file, refuses_the_flash_end_then_flashes_first_and_last_rows_and_eeprom_and_greets)
{
    refuse_the_flash_end_then_flash_first_and_last_rows_and_eeprom_and_greet(GetParam());
}

INSTANTIATE_TEST_SUITE_P(set, ready_made_file, testing::ValuesIn(ready_made_set()),
                         [](const testing::TestParamInfo<bootloader_build>& info) { return info.param.name(); });

// build-bootloader --uart 2: the same on the second serial port of the 28-pin K22 parts (TX2 on
// RB6, RX2 on RB7) and of the 18F6520 family (RG1, RG2), the line and the greeting there. The
// part, oscillator, crystal or clock, rate.
struct second_port_case
{
    const char* part;
    const char* oscillator;
    double crystal_mhz;
    double clock_mhz;
    int baud;
};

void PrintTo(const second_port_case& c, std::ostream* out)
{
    *out << c.part << " " << c.oscillator << " " << c.clock_mhz << " MHz " << c.baud << " Bd";
}

class second_port_build : public testing::TestWithParam<second_port_case> {};

TEST_P(second_port_build, refuses_the_flash_end_then_flashes_first_and_last_rows_and_eeprom_and_greets_on_it)
{
    const second_port_case& c = GetParam();
    temp_dir dir;
    refuse_the_flash_end_then_flash_first_and_last_rows_and_eeprom_and_greet(
        built_bootloader(dir, c.part, c.oscillator, c.crystal_mhz, c.clock_mhz, c.baud, 2));
}

INSTANTIATE_TEST_SUITE_P(
    uart2, second_port_build,
    testing::Values(second_port_case{"18f26k22", "xtal-pll", 16, 64, 115200},
                    second_port_case{"18f26k22", "intosc-pll", 0, 64, 1000000},
                    // On the 18F26K22's model held to 8 KiB and 256 EEPROM bytes.
                    second_port_case{"18lf23k22", "xtal", 20, 20, 115200},
                    second_port_case{"18f25k22", "intosc", 0, 16, 19200},
                    // USART2 on RG1 and RG2; the 18F8520 on the 18F6520's model.
                    second_port_case{"18f6520", "xtal-pll", 10, 40, 115200},
                    second_port_case{"18f8520", "xtal", 20, 20, 115200}),
    [](const testing::TestParamInfo<second_port_case>& info) {
        return std::string(info.param.part) + "_" + (info.param.oscillator[0] == 'x' ? "xtal" : "intosc") +
               std::to_string(static_cast<int>(info.param.clock_mhz)) + "mhz_" + std::to_string(info.param.baud);
    });

}  // namespace
