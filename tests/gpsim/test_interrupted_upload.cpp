// Uploads that stop half-way, and a noisy line. The part holds the greeting program, which says
// so on the line whenever it starts. An upload is cut at a chosen block (the line hung up, or
// tarlow killed), the part loses power (gpsim ended and restarted from its memory), and then:
// it must ask for "C" past its start window and start nothing that is partly old and partly
// new; a second, complete upload must succeed byte for byte and its program start.
#include "background_process.hpp"
#include "bootloader_rig.hpp"
#include "part_table.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

namespace {

using namespace bootloader_rig;

enum class image_kind { whole_program, patch, eeprom_only };
enum class cut_by { hang_up, killing_tarlow };

struct interruption_case
{
    std::string name;
    image_kind kind;
    int cut_at_ack;      // the n-th ACK; 0 for half-way, -1 for the last block's (before the EOT)
    cut_by how;
};

struct interruption
{
    bootloader_build build;
    interruption_case cut;
};

void PrintTo(const interruption& c, std::ostream* out) { *out << c.build.name() << " " << c.cut.name; }

// The greeting program with random rows in an eighth of the part's flash from its first quarter
// on (0x4000-0x5FFF on a 64 KB part) and EEPROM bytes 0x20-0xFF added.
std::string whole_program(const temp_dir& dir, const bootloader_build& build)
{
    auto bytes = read_hex(build_greeting(dir, build));
    const std::uint32_t flash = find_part(build.processor).flash_bytes;
    std::mt19937 random(31);
    for (std::uint32_t a = flash / 4; a < flash / 4 + flash / 8; ++a)
        bytes[a] = static_cast<std::uint8_t>(random());
    for (std::uint32_t a = 0x20; a < 0x100; ++a)
        bytes[0xF00000 + a] = static_cast<std::uint8_t>(random());
    write_hex(dir.file("whole.hex"), bytes);
    return dir.file("whole.hex");
}

std::size_t records_in(const std::string& image)
{
    return read_file(image).size() / 128;
}

std::size_t count_c(const std::string& heard)
{
    return count_of(heard, "C");
}

class interrupted_upload : public testing::TestWithParam<interruption> {};

TEST_P(interrupted_upload, leaves_nothing_that_starts_and_a_second_upload_succeeds)
{
    const bootloader_build& build = GetParam().build;
    const interruption_case& c = GetParam().cut;
    const std::uint32_t flash = find_part(build.processor).flash_bytes;
    const std::string greeting = greeting_text(build);
    temp_dir dir;
    memory before = old_part(dir, build, 41);
    before = expected_after_upload(dir, before, build_greeting(dir, build));

    const std::string whole = whole_program(dir, build);
    std::string first_hex, second_hex;
    switch (c.kind) {
    case image_kind::whole_program:
        first_hex = second_hex = whole;
        break;
    case image_kind::patch: {
        // Rows far from the first: the application's first row is the part's own. After a power
        // loss half-way it is gone with the RAM that held it, so the whole program goes again.
        first_hex = write_random_program(dir, "patch.hex", flash / 2, flash / 2 + flash / 32, false, 42);
        auto bytes = read_hex(whole);
        for (const auto& [address, value] : read_hex(first_hex))
            bytes[address] = value;
        second_hex = dir.file("patched.hex");
        write_hex(second_hex, bytes);
        break;
    }
    case image_kind::eeprom_only: {
        std::map<std::uint32_t, std::uint8_t> bytes;
        std::mt19937 random(43);
        for (std::uint32_t a = 0x20; a < 0x100; ++a)
            bytes[0xF00000 + a] = static_cast<std::uint8_t>(random());
        write_hex(dir.file("eeprom.hex"), bytes);
        first_hex = second_hex = dir.file("eeprom.hex");
        break;
    }
    }
    const std::string first_image = convert(first_hex);
    const std::string second_image = second_hex == first_hex ? first_image : convert(second_hex);
    const int records = static_cast<int>(records_in(first_image));
    const int cut_at = c.cut_at_ack == 0 ? records / 2 : c.cut_at_ack < 0 ? records : c.cut_at_ack;

    simulated_part part(dir, build, before);
    {
        line_monitor monitor(part.link());
        std::unique_ptr<background_process> tarlow;
        monitor.cut_after_acks(cut_at, [&] {
            if (c.how == cut_by::killing_tarlow)
                tarlow->signal(SIGKILL);
            else
                monitor.hang_up_host();
        });
        tarlow = std::make_unique<background_process>(
            TARLOW_PATH, std::vector<std::string>{first_image, monitor.host_side(), std::to_string(build.baud)}, dir,
            "tarlow");
        const int exit_code = tarlow->wait(120000);
        EXPECT_TRUE(monitor.was_cut()) << "cut at ACK " << cut_at << " of " << records << part.output();
        EXPECT_NE(exit_code, 0) << tarlow->out();
        EXPECT_EQ(tarlow->out().find("Upload was successful."), std::string::npos) << tarlow->out();
    }

    part.power_cycle();
    const memory after_cut = part.dump_now();
    {
        // Past the five-second window: eight requests, and nothing else unless the program was
        // left whole.
        line_monitor monitor(part.link());
        const std::string heard = monitor.wait_for_text_from_part(c.kind == image_kind::eeprom_only ? greeting : "CCCCCCCC",
                                                                  std::chrono::seconds(60));
        if (c.kind == image_kind::eeprom_only) {
            // EEPROM bytes alone never touch the program: it is whole and starts after the window.
            EXPECT_NE(heard.find("CCCCC" + greeting), std::string::npos) << printable(heard);
            EXPECT_EQ(after_cut.program, before.program);
        }
        else {
            EXPECT_EQ(heard, std::string(count_c(heard), 'C')) << printable(heard);
            EXPECT_GE(count_c(heard), 8u) << printable(heard);
            EXPECT_EQ(std::vector<std::uint8_t>(after_cut.program.begin() + 0x200, after_cut.program.begin() + 0x240),
                      std::vector<std::uint8_t>(64, 0xFF))
                << "the application's first row must stay erased until an upload completes";
        }
    }

    part.power_cycle();
    {
        line_monitor monitor(part.link());
        const process_result upload = run_tarlow(second_image, monitor.host_side(), build.baud);
        ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
        const std::string heard = monitor.wait_for_text_from_part(greeting, std::chrono::seconds(30));
        EXPECT_NE(heard.find(std::string("\x06", 1) + greeting), std::string::npos) << printable(heard);
    }
    expect_memory(part.stop_and_dump(), expected_after_upload(dir, before, second_hex));
}

std::vector<interruption> interruptions()
{
    const std::vector<interruption_case> cuts = {
        {"after_the_first_block", image_kind::whole_program, 1, cut_by::hang_up},
        {"half_way", image_kind::whole_program, 0, cut_by::hang_up},
        {"half_way_tarlow_killed", image_kind::whole_program, 0, cut_by::killing_tarlow},
        {"after_the_last_block_before_the_eot", image_kind::whole_program, -1, cut_by::hang_up},
        {"patch_half_way", image_kind::patch, 0, cut_by::hang_up},
        {"eeprom_only_half_way", image_kind::eeprom_only, 0, cut_by::killing_tarlow}};
    std::vector<interruption> all;
    for (const bootloader_build& build : family_representatives())
        for (const interruption_case& cut : cuts)
            all.push_back({build, cut});
    return all;
}

INSTANTIATE_TEST_SUITE_P(cuts, interrupted_upload, testing::ValuesIn(interruptions()),
                         [](const testing::TestParamInfo<interruption>& info) {
                             return info.param.build.name() + "_" + info.param.cut.name;
                         });

}  // namespace
