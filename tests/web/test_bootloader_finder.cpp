#include "bootloader_finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

const std::string ready_made_dir = SOURCE_DIR "/firmware/ready-made";

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<ready_made_file> committed_set()
{
    return read_ready_made(read_text(ready_made_dir + "/INDEX.md"), read_text(SOURCE_DIR "/firmware/parts.txt"));
}

const ready_made_file* find(const std::vector<ready_made_file>& files, const std::string& name)
{
    const auto at = std::find_if(files.begin(), files.end(), [&](const ready_made_file& f) { return f.file == name; });
    return at == files.end() ? nullptr : &*at;
}

// Every file of the set is offered once, with its configuration bits and serial pins; the first
// release's two names, the same files as two of the set's, are not in the index and not offered.
TEST(bootloader_finder, offers_every_file_of_the_set_once_with_bits_and_pins)
{
    const std::vector<ready_made_file> files = committed_set();
    std::set<std::string> offered;
    for (const ready_made_file& file : files) {
        EXPECT_TRUE(offered.insert(file.file).second) << file.file;
        EXPECT_FALSE(file.config.empty()) << file.file;
        EXPECT_FALSE(file.pins.empty()) << file.file;
    }
    std::set<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(ready_made_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("bootloader-", 0) == 0 && name.rfind("bootloader-p18f", 0) != 0)
            on_disk.insert(name);
    }
    EXPECT_EQ(offered, on_disk);
}

TEST(bootloader_finder, reads_the_row_and_takes_the_brown_out_voltage_for_the_clock)
{
    const std::vector<ready_made_file> files = committed_set();
    const ready_made_file* fast = find(files, "bootloader-18f4620-xtal10-pll-40mhz-115200.hex");
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(fast->part, "PIC18F4620");
    EXPECT_EQ(fast->oscillator, "crystal with the PLL");
    EXPECT_EQ(fast->crystal, "10 MHz");
    EXPECT_EQ(fast->clock, "40 MHz");
    EXPECT_EQ(fast->rate, "115,200 Bd");
    EXPECT_EQ(fast->actual_rate, "114,942 Bd");
    EXPECT_EQ(fast->rate_error, "-0.22 %");
    EXPECT_EQ(fast->pins, "TX RC6, RX RC7");
    EXPECT_EQ(fast->config.rfind("WDT=OFF, MCLRE=ON,", 0), 0u) << fast->config;
    EXPECT_EQ(fast->config.substr(fast->config.size() - 8), ", BORV=1") << fast->config;

    const ready_made_file* slow = find(files, "bootloader-18f4620-xtal20-20mhz-115200.hex");
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->config.substr(slow->config.size() - 8), ", BORV=2") << slow->config;

    const ready_made_file* lf = find(files, "bootloader-18lf14k22-intosc-pll-32mhz-115200.hex");
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(lf->pins, "TX RB7, RX RB5");
}

TEST(bootloader_finder, leaves_out_rows_it_cannot_read)
{
    const std::string index = "| file | part |\n|---|---|\n"
                              "| bootloader-x.hex | PIC18F452 |\n"
                              "| bootloader-18f452-xtal20-20mhz-115200.hex | PIC18F452 | crystal (HS) | 20 MHz | 20 MHz "
                              "| 115,200 Bd | 113,636 Bd | -1.36 % | 500 bytes |\n";
    const std::vector<ready_made_file> files = read_ready_made(index, "");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].file, "bootloader-18f452-xtal20-20mhz-115200.hex");
    EXPECT_EQ(files[0].config, "");
    EXPECT_EQ(ready_made_json(files).rfind("[{\"file\":\"bootloader-18f452-xtal20-20mhz-115200.hex\",\"part\":\"PIC18F452\"", 0),
              0u);
}

} // namespace
