#pragma once

#include "hex_file.hpp"
#include "part_table.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// What a simulated part holds when it powers up: bytes by their address in the PIC18 HEX map
// (program memory from 0, ID locations from 0x200000, configuration from 0x300000, data EEPROM
// from 0xF00000).
struct part_image
{
    hex_content bytes;
};

constexpr std::uint32_t image_eeprom_base = eeprom_hex_base;
constexpr std::uint32_t image_config_base = config_base;
constexpr std::uint32_t image_config_size = config_bytes;

// Reads the HEX files in order into one image; where two give the same byte the later one wins.
part_image merge_hex_files(const std::vector<std::string>& paths);

// Throws, naming the first such address, when the image gives a byte the part does not have:
// program memory beyond its flash, data EEPROM beyond its own, anything outside the ID
// locations and configuration bytes. (gpsim gives some parts twice their flash.)
void check_image_fits(const part_image& image, const part_info& part);

// Reads program.bin, eeprom.bin and config.bin as the bridge writes them (memory_dump.hpp), each
// of the part's size. Erased program words are left out: the bridge erases whatever the image
// does not give.
part_image read_dump_directory(const std::string& directory, const part_info& part);

// Writes the program memory, ID locations and configuration of the image as HEX that gpsim
// 0.31 loads correctly. gpsim stores whole 16-bit words and misplaces a record that starts at an
// odd address (gpasm starts its CONFIG record at 0x300001), so every record here starts at an
// even address and holds whole words, a byte the image does not give being 0xFF. The data
// EEPROM is left out: the bridge holds it (gpsim's is the wrong size on some parts).
void write_gpsim_hex(std::ostream& out, const part_image& image);

// The part's whole data EEPROM as the image gives it, 0xFF (erased) where it gives nothing.
std::vector<std::uint8_t> eeprom_content(const part_image& image, const part_info& part);

// The configuration bytes 0x300000-0x30000D, 0xFF where the image gives none.
std::vector<std::uint8_t> config_content(const part_image& image);
