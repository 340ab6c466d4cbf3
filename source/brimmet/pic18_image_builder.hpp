#pragma once

#include "image_builder.hpp"

#include <cstdint>

constexpr std::uint32_t prog_mem_data_size = 64;
constexpr std::uint32_t record_size = 128;
constexpr std::uint32_t prog_mem_first = 0x200;
constexpr std::uint32_t prog_mem_last = 0xFFFF;
constexpr std::uint32_t eeprom_first = 0xF00000;
constexpr std::uint32_t eeprom_last = 0xF000FF;

constexpr std::uint8_t eeprom_record_kind = 0x00;
constexpr std::uint8_t prog_mem_record_kind = 0x01;

// Writes the PIC18 loader image: one 128-byte record for each 64-byte block of program memory
// that holds data, and one for each byte of data EEPROM, in the order the data arrives.
class pic18_image_builder final : public image_builder
{
public:
    void convert(hex_reader& reader, std::ostream& out) override;
};
