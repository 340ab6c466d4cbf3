#pragma once

#include "hex_file.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// What a simulated part holds when it powers up: bytes by their address in the PIC18 HEX map
// (program memory from 0, configuration from 0x300000, data EEPROM from 0xF00000).
struct part_image
{
    hex_content bytes;
};

constexpr std::uint32_t image_program_size = 0x10000;
constexpr std::uint32_t image_eeprom_base = 0xF00000;
constexpr std::uint32_t image_eeprom_size = 256;
constexpr std::uint32_t image_config_base = 0x300000;
constexpr std::uint32_t image_config_size = 14;

// Reads the HEX files in order into one image; where two give the same byte the later one wins.
part_image merge_hex_files(const std::vector<std::string>& paths);

// Reads program.bin, eeprom.bin and config.bin as the bridge writes them (memory_dump.hpp).
// Erased program words are left out: the bridge erases whatever the image does not give.
part_image read_dump_directory(const std::string& directory);

// Writes the image as HEX that gpsim 0.31 loads correctly. gpsim stores whole 16-bit words and
// misplaces a record that starts at an odd address (gpasm starts its CONFIG record at
// 0x300001), so every record here starts at an even address and holds whole words, a byte the
// image does not give being 0xFF. Data EEPROM bytes the image does not give are written as 0xFF,
// the erased value, since gpsim would start them at 0x00.
void write_gpsim_hex(std::ostream& out, const part_image& image);
