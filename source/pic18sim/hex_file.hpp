#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>

// Where the PIC18 HEX address map puts the data EEPROM.
constexpr std::uint32_t hex_eeprom_base = 0xF00000;

// The data bytes of a HEX file by full address; a later byte for the same address wins.
using hex_content = std::map<std::uint32_t, std::uint8_t>;

// Writes one Intel HEX record (":", length, address, type, data, checksum) and a line end.
void write_hex_record(std::ostream& out, std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                      std::uint32_t length);

// Writes the bytes as Intel HEX: data records of up to 16 consecutive bytes within an aligned
// 16-byte line, a type 04 record wherever the upper half of the address changes, and the end.
void write_hex_content(std::ostream& out, const hex_content& bytes);

// Reads Intel HEX records of types 00, 01 and 04, checking every checksum; anything else, or a
// file without an end-of-file record, is an error that names the file and the line.
hex_content read_hex_file(std::istream& in, const std::string& name);
