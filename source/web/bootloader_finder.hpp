#pragma once

#include <string>
#include <vector>

// One ready-made bootloader file as the index of the set lists it, with what the page's finder
// shows of it.
struct ready_made_file
{
    std::string file;        // bootloader-18f4620-xtal10-pll-40mhz-115200.hex
    std::string part;        // PIC18F4620
    std::string oscillator;  // crystal with the PLL
    std::string crystal;     // 10 MHz, or - for the internal oscillator
    std::string clock;       // 40 MHz
    std::string rate;        // 115,200 Bd
    std::string actual_rate; // 114,942 Bd
    std::string rate_error;  // -0.22 %
    std::string config;      // the configuration bits the file sets, BORV for its clock included
    std::string pins;        // the serial pins, from the table of parts: TX RC6, RX RC7
};

// The files of the set's INDEX.md, in its order; the configuration bits from its table of them,
// the serial pins from firmware/parts.txt. Rows it cannot read are left out.
std::vector<ready_made_file> read_ready_made(const std::string& index_md, const std::string& parts_txt);

std::string ready_made_json(const std::vector<ready_made_file>& files);
