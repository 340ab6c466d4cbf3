#include "ready_made.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct named
{
    const char* path;
    const char* part;
    const char* oscillator;
    double crystal_mhz;
    double clock_mhz;
    int baud;
};

// Names as build-bootloader gives them, with or without a directory.
TEST(bootloader_named, reads_part_clock_and_rate_from_the_name)
{
    for (const named& c : {
             named{"bootloader-18f452-xtal16-16mhz-38400.hex", "18f452", "xtal", 16, 16, 38400},
             named{"/opt/fw/bootloader-18f4620-xtal10-pll-40mhz-115200.hex", "18f4620", "xtal-pll", 10, 40, 115200},
             named{"boards/bootloader-18f1320-intosc-8mhz-57600.hex", "18f1320", "intosc", 0, 8, 57600},
             named{"bootloader-18f26k22-intosc-pll-64mhz-1000000.hex", "18f26k22", "intosc-pll", 0, 64, 1000000},
             named{"bootloader-18f452-xtal18.432-18.432mhz-115200.hex", "18f452", "xtal", 18.432, 18.432, 115200},
             named{"bootloader-18f4550-xtal20-pll-48mhz-usb-115200.hex", "18f4550", "xtal-pll", 20, 48, 115200},
             // Settings other than the ready-made set's, after a "+" each.
             named{"bootloader-18f4620-xtal10-pll-40mhz-115200+wdt=on.hex", "18f4620", "xtal-pll", 10, 40, 115200},
             named{"fw/bootloader-18f26k22-intosc-16mhz-1000000+window=10+idle=20+wdt=on+wdtps=128.hex", "18f26k22",
                   "intosc", 0, 16, 1000000},
             named{"bootloader-18f4550-xtal20-20mhz-115200+vregen=on.hex", "18f4550", "xtal", 20, 20, 115200},
         }) {
        const std::optional<ready_made_file> file = bootloader_named(c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->part, c.part) << c.path;
        EXPECT_EQ(file->oscillator, c.oscillator) << c.path;
        EXPECT_DOUBLE_EQ(file->crystal_mhz, c.crystal_mhz) << c.path;
        EXPECT_DOUBLE_EQ(file->clock_mhz, c.clock_mhz) << c.path;
        EXPECT_EQ(file->baud, c.baud) << c.path;
    }
}

// Anything else says nothing, so that pic18sim asks for the options rather than guess.
TEST(bootloader_named, other_names_say_nothing)
{
    for (const char* path : {"boot.hex", "bootloader-p18f4620.hex", "bootloader-18f452-xtal16-16mhz-38400.bin",
                             "bootloader-18f9999-xtal16-16mhz-38400.hex", "bootloader-18f452-rc-16mhz-38400.hex",
                             "bootloader-18f452-xtal-16mhz-38400.hex", "bootloader-18f452-xtal16-16-38400.hex",
                             "bootloader-18f452-xtal16-16mhz.hex", "bootloader-18f452-xtal16-16mhz-fast.hex",
                             "bootloader-18f452-xtal16-16mhz-38400-old.hex", "bootloader-18f452-xtal16-16mhz-384.00.hex",
                             "bootloader-18f452-xtal16-.5mhz-38400.hex", "bootloader-18f452-xtal16-0mhz-38400.hex",
                             "bootloader-18f452-xtal16-16mhz-99999999999.hex", "bootloader-.hex",
                             "my-bootloader-18f452-xtal16-16mhz-38400.hex/",
                             // A "+" with no setting after it, or before the rate.
                             "bootloader-18f452-xtal16-16mhz-38400+.hex", "bootloader-18f452-xtal16-16mhz-38400++wdt=on.hex",
                             "bootloader-18f452-xtal16-16mhz-38400+wdt=on+.hex", "bootloader-18f452-xtal16-16mhz+wdt=on.hex",
                             "bootloader-18f452+wdt=on.hex"})
        EXPECT_EQ(bootloader_named(path), std::nullopt) << path;
}

} // namespace
