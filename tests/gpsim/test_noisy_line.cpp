// A noisy line between tarlow and the bootloader: a garbled ACK, bit errors the bridge injects in
// either direction, and a soak of many uploads over error rates from none to "most uploads fail".
// Every upload must end either with "Upload was successful." and the part byte-exact, or with
// tarlow's error and nothing the part would start: never a corrupted program accepted.
#include "bootloader_rig.hpp"
#include "part_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bootloader_rig;

std::uint32_t flash_of(const bootloader_build& build)
{
    return find_part(build.processor).flash_bytes;
}

// The block writes the upload makes: each of the image's rows in the part's write blocks, and
// the application's first row once more at the end when the image does not bring it (the part's
// own is written back).
std::int64_t flash_writes_for(const std::string& hex, const bootloader_build& build)
{
    const auto bytes = read_hex(hex);
    bool first_row = false;
    for (std::uint32_t a = 0x200; a < 0x240; ++a)
        first_row = first_row || bytes.count(a) != 0;
    return (program_rows(hex) + (first_row ? 0 : 1)) * (64 / find_part(build.processor).write_block_bytes);
}

std::string test_name(const testing::TestParamInfo<bootloader_build>& info)
{
    return info.param.name();
}

class noisy_line_on : public testing::TestWithParam<bootloader_build> {};

TEST_P(noisy_line_on, garbled_ack_makes_tarlow_resend_a_block_the_part_does_not_program_twice)
{
    const bootloader_build& build = GetParam();
    temp_dir dir;
    const std::uint32_t first = flash_of(build) / 4;
    const std::string hex = write_random_program(dir, "patch.hex", first, first + flash_of(build) / 32, false, 51);
    const std::string image = convert(hex);
    const memory before = old_part(dir, build, 52);
    simulated_part part(dir, build, before);
    {
        line_monitor monitor(part.link());
        monitor.garble_ack(3);
        const process_result upload = run_tarlow(image, monitor.host_side(), build.baud);
        ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
        EXPECT_EQ(count_of(upload.out, "Warning: Unexpected reply from receiver: 0xffffff86"), 1u) << upload.out;
        EXPECT_EQ(count_of(upload.out, "Warning:"), 1u) << upload.out;
    }
    expect_memory(part.stop_and_dump(), expected_after_upload(dir, before, hex));
    EXPECT_EQ(part.report().count("flash_writes"), flash_writes_for(hex, build)) << part.report_line();
}

TEST_P(noisy_line_on, block_whose_soh_reads_as_eot_is_refused_not_taken_for_the_end)
{
    const bootloader_build& build = GetParam();
    temp_dir dir;
    const std::string hex = write_random_program(dir, "image.hex", 0x200, 0x600, false, 53);
    const std::string image = convert(hex);
    const memory before = old_part(dir, build, 54);
    simulated_part part(dir, build, before);
    {
        line_monitor monitor(part.link());
        // The third block's SOH arrives as EOT; the rest of the block follows it at once.
        monitor.replace_byte_to_part(2 * 133, 0x04);
        const process_result upload = run_tarlow(image, monitor.host_side(), build.baud);
        ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
        EXPECT_EQ(count_of(upload.out, "Warning: Negative reply (NAK) from receiver."), 1u) << upload.out;
        EXPECT_EQ(count_of(upload.out, "Warning:"), 1u) << upload.out;
    }
    expect_memory(part.stop_and_dump(), expected_after_upload(dir, before, hex));
}

INSTANTIATE_TEST_SUITE_P(families, noisy_line_on, testing::ValuesIn(family_representatives()), test_name);

// XMODEM's block number lies outside the CRC: a burst can turn block n into a consistent n - 1,
// number and complement. The part takes such a block for what it carries, a record, and never
// acknowledges one it does not hold.
struct renumbered_case
{
    std::string name;
    int block;          // the block (from 1) whose number the line turns into the one before
};

void PrintTo(const renumbered_case& c, std::ostream* out) { *out << c.name; }

class renumbered_block : public testing::TestWithParam<renumbered_case> {};

TEST_P(renumbered_block, is_programmed_for_its_record_never_acknowledged_unprogrammed)
{
    const renumbered_case& c = GetParam();
    const bootloader_build build = ready_made("bootloader-18f4620-xtal10-pll-40mhz-115200.hex");
    temp_dir dir;
    const std::string hex = write_random_program(dir, "image.hex", 0x200, 0x400, false, 55);
    const std::string image = convert(hex);
    const int blocks = static_cast<int>(read_file(image).size() / 128);
    const int block = c.block > 0 ? c.block : blocks;
    const memory before = old_part(dir, build, 56);
    simulated_part part(dir, build, before);
    process_result upload;
    {
        line_monitor monitor(part.link());
        const long start = 133L * (block - 1);
        monitor.replace_byte_to_part(start + 1, static_cast<char>(block - 1));
        monitor.replace_byte_to_part(start + 2, static_cast<char>(255 - (block - 1)));
        upload = run_tarlow(image, monitor.host_side(), build.baud);
    }
    const memory after = part.stop_and_dump();
    const memory expected = expected_after_upload(dir, before, hex);
    if (block == blocks) {
        // The last block: its record is in, so the EOT completes a whole program.
        EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err;
        expect_memory(after, expected);
        return;
    }
    // The block after it is out of sequence for the part: the upload ends in tarlow's error.
    EXPECT_EQ(upload.exit_code, 1) << upload.out;
    EXPECT_NE(upload.err.find("Error: Too many errors aborting."), std::string::npos) << upload.err;
    // Every block acknowledged up to the renumbered one is in the part, its record included; the
    // application's first row waits erased for an EOT that never comes, and the rows after it are
    // the old ones.
    for (int b = 2; b <= block; ++b) {
        const std::uint32_t row = 0x200 + 64 * (b - 1);
        EXPECT_TRUE(std::equal(after.program.begin() + row, after.program.begin() + row + 64,
                               expected.program.begin() + row)) << "block " << b;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(after.program.begin() + 0x200, after.program.begin() + 0x240),
              std::vector<std::uint8_t>(64, 0xFF));
    const std::uint32_t next = 0x200 + 64 * block;
    EXPECT_TRUE(std::equal(after.program.begin() + next, after.program.begin() + 0x400, before.program.begin() + next));
}

INSTANTIATE_TEST_SUITE_P(blocks, renumbered_block,
                         testing::Values(renumbered_case{"third_of_eight", 3}, renumbered_case{"last", 0}),
                         [](const testing::TestParamInfo<renumbered_case>& info) { return info.param.name; });

struct noise_case
{
    std::string name;
    error_direction direction;
    double bit_error_rate;
    double burst_rate;
    const char* warning;   // what tarlow must have met at least once
};

struct noise_on
{
    bootloader_build build;
    noise_case noise;
};

void PrintTo(const noise_on& c, std::ostream* out) { *out << c.build.name() << " " << c.noise.name; }

class noisy_line : public testing::TestWithParam<noise_on> {};

TEST_P(noisy_line, damaged_frames_are_answered_and_the_upload_lands_exactly)
{
    const bootloader_build& build = GetParam().build;
    const noise_case& c = GetParam().noise;
    temp_dir dir;
    const std::uint32_t first = flash_of(build) / 4;
    const std::string hex = write_random_program(dir, "patch.hex", first, first + 0x400, false, 61);
    const std::string image = convert(hex);
    const memory before = old_part(dir, build, 62);
    gpsim_target_options options = board_options();
    options.errors_to = c.direction;
    options.bit_error_rate = c.bit_error_rate;
    options.burst_rate = c.burst_rate;
    options.error_seed = 7;
    simulated_part part(dir, build, before, options);
    const process_result upload = run_tarlow(image, part.link(), build.baud);
    const memory after = part.stop_and_dump();

    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.report_line();
    EXPECT_NE(upload.out.find(c.warning), std::string::npos) << upload.out << part.report_line();
    expect_memory(after, expected_after_upload(dir, before, hex));
    // Garbled answers make tarlow send blocks the part has programmed already: it acknowledges
    // them without programming them again.
    EXPECT_EQ(part.report().count("flash_writes"), flash_writes_for(hex, build)) << part.report_line();
}

std::vector<noise_on> noises()
{
    const std::vector<noise_case> cases = {
        {"bit_errors_to_the_part", error_direction::to_part, 1e-4, 0, "Warning: Negative reply (NAK) from receiver."},
        {"bursts_to_the_part", error_direction::to_part, 0, 2e-5, "Warning: Negative reply (NAK) from receiver."},
        {"bit_errors_to_the_host", error_direction::to_host, 5e-3, 0, "Warning: Unexpected reply from receiver"}};
    std::vector<noise_on> all;
    for (const bootloader_build& build : family_representatives())
        for (const noise_case& noise : cases)
            all.push_back({build, noise});
    return all;
}

INSTANTIATE_TEST_SUITE_P(errors, noisy_line, testing::ValuesIn(noises()),
                         [](const testing::TestParamInfo<noise_on>& info) {
                             return info.param.build.name() + "_" + info.param.noise.name;
                         });

// SOAK_UPLOADS (default 2) uploads at each error rate, in both directions; the table goes to
// standard output. bench/soak runs it long.
TEST(soak, every_upload_ends_byte_exact_or_in_a_clean_failure)
{
    const char* setting = std::getenv("SOAK_UPLOADS");
    const int uploads = setting ? std::atoi(setting) : 2;
    std::vector<double> rates = {0, 2e-5, 1e-4, 3e-4, 1e-3};
    if (const char* chosen = std::getenv("SOAK_RATES")) {
        rates.clear();
        for (std::istringstream words(chosen); words;) {
            double rate;
            if (words >> rate)
                rates.push_back(rate);
        }
    }
    std::printf("%-10s %8s %10s %15s %10s\n", "bit errors", "uploads", "succeeded", "failed cleanly", "corrupted");
    int total_corrupted = 0;
    for (std::size_t r = 0; r < rates.size(); ++r) {
        int succeeded = 0, failed_cleanly = 0, corrupted = 0;
        for (int i = 0; i < uploads; ++i) {
            const unsigned seed = static_cast<unsigned>(1000 * r + i + 1);
            temp_dir dir;
            // Every other image brings the application's first row; the others patch rows above it.
            const std::uint32_t first = i % 2 ? 0x200 : 0x2000 + 0x400 * (i % 8);
            const std::string hex = write_random_program(dir, "image.hex", first, first + 0x300, i % 3 == 0, seed);
            const std::string image = convert(hex);
            const memory before = old_part(dir, "p18f4620", seed + 7);
            gpsim_target_options options = board_options();
            options.bit_error_rate = rates[r];
            options.burst_rate = rates[r] / 20;
            options.error_seed = seed;
            simulated_part part(dir, "p18f4620", before, options);
            const process_result upload = run_tarlow(image, part.link());
            const memory after = part.stop_and_dump();

            const bool said_success = upload.out.find("Upload was successful.") != std::string::npos;
            if (upload.exit_code == 0 && said_success) {
                const memory expected = expected_after_upload(dir, before, hex);
                if (after.program == expected.program && after.eeprom == expected.eeprom) {
                    ++succeeded;
                    continue;
                }
                ADD_FAILURE() << "upload " << i << " at " << rates[r] << ": success reported, part differs";
            }
            else if (upload.exit_code == 1 && !said_success) {
                // The part starts an application only when its first row is programmed: after a
                // failed upload that row must be erased, or the program untouched.
                const bool first_row_erased = std::all_of(after.program.begin() + 0x200, after.program.begin() + 0x240,
                                                          [](std::uint8_t b) { return b == 0xFF; });
                if (first_row_erased || after.program == before.program) {
                    ++failed_cleanly;
                    continue;
                }
                const memory expected = expected_after_upload(dir, before, hex);
                ADD_FAILURE() << "upload " << i << " at " << rates[r] << ": failed, and a changed program would start ("
                              << (after.program == expected.program ? "the new one, complete" : "a mixed one") << ")\n"
                              << upload.out.substr(upload.out.size() > 600 ? upload.out.size() - 600 : 0) << upload.err;
            }
            else {
                ADD_FAILURE() << "upload " << i << " at " << rates[r] << ": exit " << upload.exit_code << "\n"
                              << upload.out << upload.err;
            }
            ++corrupted;
        }
        total_corrupted += corrupted;
        std::printf("%-10g %8d %10d %15d %10d\n", rates[r], uploads, succeeded, failed_cleanly, corrupted);
        std::fflush(stdout);
    }
    EXPECT_EQ(total_corrupted, 0);
}

}  // namespace
