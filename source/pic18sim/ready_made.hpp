#pragma once

#include <optional>
#include <string>
#include <vector>

// One file of the ready-made bootloader set, as its INDEX.md lists it.
struct ready_made_file
{
    std::string name;       // "bootloader-18f4620-xtal10-pll-40mhz-115200.hex"
    std::string part;       // "18f4620"
    std::string oscillator; // xtal, xtal-pll, intosc or intosc-pll
    double crystal_mhz = 0; // 0 without a crystal
    double clock_mhz = 0;   // Fosc, after any PLL
    int baud = 0;           // the line rate it is built for
    int uart = 1;           // the serial port it is built for ("+uart=2" in its name)
    std::string led;        // its LED's pin as the name gives it ("rb0", "rc5-low"); empty: none
    std::string rs485;      // its RS-485 driver enable's, likewise
};

// The files INDEX.md in the directory lists; throws a cex when there is none.
std::vector<ready_made_file> read_ready_made_index(const std::string& directory);

// What a bootloader file's name says it is built for, when it is named as build-bootloader names
// its files ("bootloader-18f452-xtal16-16mhz-38400.hex", with any directory, and with
// "+wdt=on+window=10" before ".hex" for settings other than the ready-made set's); nothing
// otherwise.
std::optional<ready_made_file> bootloader_named(const std::string& path);

// The file of the set in directory that the file at path is a byte copy of (the first release's
// names, a file renamed), preferring one whose part the path's name mentions; throws a cex when
// the directory has no set.
std::optional<ready_made_file> ready_made_copy(const std::string& path, const std::string& directory);

// The part's name as the set writes it ("18f452") for "18f452", "p18f452" or "PIC18F452";
// throws a cex listing the parts for one gpsim does not simulate.
std::string part_name_of(const std::string& text);
// "PIC18F452" for "18f452".
std::string display_name(const std::string& part);

struct bootloader_wish
{
    std::string part;
    std::optional<double> clock_mhz;
    std::optional<std::string> oscillator;
    int baud = 115200;
};

// The part's file at the rate and, when given, the clock and oscillator; among several, a
// crystal with the PLL before a crystal before the internal oscillator with and without it,
// then the fastest clock. Throws a cex listing the part's files when none fits.
ready_made_file choose_ready_made(const std::vector<ready_made_file>& set, const bootloader_wish& wish);
