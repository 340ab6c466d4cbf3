#pragma once

#include "hex_file.hpp"
#include "part_image.hpp"
#include "part_table.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The bootloader lives below this address and never writes there.
constexpr std::uint32_t bootloader_end = 0x200;
// It writes data EEPROM bytes 0-255 only.
constexpr std::uint32_t bootloader_eeprom_bytes = 256;

// What a part holds: its whole program memory from 0 and its whole data EEPROM.
struct part_memory
{
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> eeprom;
};

// What the part holds when it powers up with the image (0xFF where the image gives nothing).
part_memory memory_of(const part_image& image, const part_info& part);
// program.bin and eeprom.bin from a dump directory, as the bridge writes them.
part_memory read_memory_dump(const std::string& directory);

// One mark per 64-byte row of program memory, 64 to a line (B the bootloader below 0x200, # a
// row that holds data, . an erased one), then one per 4 bytes of data EEPROM; then the rows and
// EEPROM bytes that differ from what the part held at power-on, as "Written: ...".
void write_part_map(std::ostream& out, const part_memory& now, const part_memory& at_power_on);
// The "Written: ..." line alone: the rows and EEPROM bytes that differ from `before`, "(changed
// since SINCE)".
void write_changes(std::ostream& out, const part_memory& now, const part_memory& before, const std::string& since);

// What the part holds above the bootloader as Intel HEX: every row that holds data, whole, and
// every EEPROM byte that is not erased at 0xF00000 and up, 16 bytes to a record at most.
void write_hex_file(std::ostream& out, const part_memory& memory);

struct byte_difference
{
    std::uint32_t address = 0; // in the HEX address map
    bool programmable = true;  // false for an address the bootloader cannot write
    std::uint8_t part_value = 0xFF;
    std::uint8_t file_value = 0xFF;
};

struct part_comparison
{
    std::uint32_t program_end = 0; // program memory compared from bootloader_end up to here
    std::vector<byte_difference> differences;
    bool matches() const { return differences.empty(); }
};

// Compares program memory from 0x200 to the flash end and EEPROM bytes 0-255 with a HEX file,
// a byte the file does not give counting as erased (0xFF). Data the file places anywhere else
// can never be programmed through the bootloader, so each such byte is a difference too.
part_comparison compare_part(const part_memory& memory, const hex_content& expected);
