// A noisy line between tarlow and the bootloader: a garbled ACK, bit errors the bridge injects in
// either direction, and a soak of many uploads over error rates from none to "most uploads fail".
// Every upload must end either with "Upload was successful." and the part byte-exact, or with
// tarlow's error and nothing the part would start: never a corrupted program accepted.
#include "bootloader_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bootloader_rig;

// Rows the upload erases and writes: each of the image's, and the application's first row once
// more at the end when the image does not bring it (the part's own is written back).
std::int64_t flash_writes_for(const std::string& hex)
{
    const auto bytes = read_hex(hex);
    bool first_row = false;
    for (std::uint32_t a = 0x200; a < 0x240; ++a)
        first_row = first_row || bytes.count(a) != 0;
    return program_rows(hex) + (first_row ? 0 : 1);
}

TEST(noisy_line, garbled_ack_makes_tarlow_resend_a_block_the_part_does_not_program_twice)
{
    temp_dir dir;
    const std::string hex = write_random_program(dir, "patch.hex", 0x1000, 0x1800, false, 51);
    const std::string image = convert(hex);
    const memory before = old_part(dir, "p18f4620", 52);
    simulated_part part(dir, "p18f4620", before);
    {
        line_monitor monitor(part.link());
        monitor.garble_ack(3);
        const process_result upload = run_tarlow(image, monitor.host_side());
        ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
        EXPECT_EQ(count_of(upload.out, "Warning: Unexpected reply from receiver: 0xffffff86"), 1u) << upload.out;
        EXPECT_EQ(count_of(upload.out, "Warning:"), 1u) << upload.out;
    }
    expect_memory(part.stop_and_dump(), expected_after_upload(dir, before, hex));
    EXPECT_EQ(part.report().count("flash_writes"), flash_writes_for(hex)) << part.report_line();
}

TEST(noisy_line, block_whose_soh_reads_as_eot_is_refused_not_taken_for_the_end)
{
    temp_dir dir;
    const std::string hex = write_random_program(dir, "image.hex", 0x200, 0x600, false, 53);
    const std::string image = convert(hex);
    const memory before = old_part(dir, "p18f4620", 54);
    simulated_part part(dir, "p18f4620", before);
    {
        line_monitor monitor(part.link());
        // The third block's SOH arrives as EOT; the rest of the block follows it at once.
        monitor.replace_byte_to_part(2 * 133, 0x04);
        const process_result upload = run_tarlow(image, monitor.host_side());
        ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.output();
        EXPECT_EQ(count_of(upload.out, "Warning: Negative reply (NAK) from receiver."), 1u) << upload.out;
        EXPECT_EQ(count_of(upload.out, "Warning:"), 1u) << upload.out;
    }
    expect_memory(part.stop_and_dump(), expected_after_upload(dir, before, hex));
}

struct noise_case
{
    std::string name;
    error_direction direction;
    double bit_error_rate;
    double burst_rate;
    const char* warning;   // what tarlow must have met at least once
};

void PrintTo(const noise_case& c, std::ostream* out) { *out << c.name; }

class noisy_line : public testing::TestWithParam<noise_case> {};

TEST_P(noisy_line, damaged_frames_are_answered_and_the_upload_lands_exactly)
{
    const noise_case& c = GetParam();
    temp_dir dir;
    const std::string hex = write_random_program(dir, "patch.hex", 0x4000, 0x4400, false, 61);
    const std::string image = convert(hex);
    const memory before = old_part(dir, "p18f4620", 62);
    gpsim_target_options options;
    options.errors_to = c.direction;
    options.bit_error_rate = c.bit_error_rate;
    options.burst_rate = c.burst_rate;
    options.error_seed = 7;
    simulated_part part(dir, "p18f4620", before, options);
    const process_result upload = run_tarlow(image, part.link());
    const memory after = part.stop_and_dump();

    ASSERT_EQ(upload.exit_code, 0) << upload.out << upload.err << part.report_line();
    EXPECT_NE(upload.out.find(c.warning), std::string::npos) << upload.out << part.report_line();
    expect_memory(after, expected_after_upload(dir, before, hex));
    // Garbled answers make tarlow send blocks the part has programmed already: it acknowledges
    // them without programming them again.
    EXPECT_EQ(part.report().count("flash_writes"), flash_writes_for(hex)) << part.report_line();
}

INSTANTIATE_TEST_SUITE_P(
    errors, noisy_line,
    testing::Values(noise_case{"bit_errors_to_the_part", error_direction::to_part, 1e-4, 0,
                               "Warning: Negative reply (NAK) from receiver."},
                    noise_case{"bursts_to_the_part", error_direction::to_part, 0, 2e-5,
                               "Warning: Negative reply (NAK) from receiver."},
                    noise_case{"bit_errors_to_the_host", error_direction::to_host, 5e-3, 0,
                               "Warning: Unexpected reply from receiver"}),
    [](const testing::TestParamInfo<noise_case>& info) { return info.param.name; });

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
            gpsim_target_options options;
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
