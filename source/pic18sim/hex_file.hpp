#pragma once

#include "pic18_part.hpp"

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// Where the PIC18 HEX address map puts the data EEPROM.
constexpr std::uint32_t hex_eeprom_base = 0xF00000;

// The data bytes of a HEX file by full address; a later byte for the same address wins.
using hex_content = std::map<std::uint32_t, std::uint8_t>;

// Writes one Intel HEX record (":", length, address, type, data, checksum) and a line end.
void write_hex_record(std::ostream& out, std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                      std::uint32_t length);

// Writes what the part holds as Intel HEX: every written program block whole, at its own
// address, and every written EEPROM byte at 0xF00000 and up, 16 bytes to a record at most.
void write_hex_file(std::ostream& out, const pic18_part& part);

// Reads Intel HEX records of types 00, 01 and 04, checking every checksum; anything else, or a
// file without an end-of-file record, is an error that names the file and the line.
hex_content read_hex_file(std::istream& in, const std::string& name);

struct byte_difference
{
    std::uint32_t address = 0; // in the HEX address map
    bool programmable = true;  // false for an address the bootloader cannot write
    std::uint8_t part_value = 0xFF;
    std::uint8_t file_value = 0xFF;
};

struct part_comparison
{
    std::vector<byte_difference> differences;
    bool matches() const { return differences.empty(); }
};

// Compares program memory 0x200 to 0xFFFF and the data EEPROM with a HEX file, a byte the file
// does not give counting as erased (0xFF). Data the file places anywhere else can never be
// programmed through the bootloader, so each such byte is a difference too.
part_comparison compare_part(const pic18_part& part, const hex_content& expected);
