#pragma once

#include <cstdint>
#include <string>

// Loader records as the converter writes them, for the tests to feed to the target.
inline std::string program_record(std::uint16_t address, std::uint8_t fill)
{
    std::string record(128, '\0');
    record[0] = 0x01;
    record[1] = static_cast<char>(address >> 8);
    record[2] = static_cast<char>(address & 0xFF);
    for (int i = 0; i < 64; ++i)
        record[3 + i] = static_cast<char>(fill + i);
    return record;
}

inline std::string eeprom_record(std::uint8_t address, std::uint8_t value)
{
    std::string record(128, '\0');
    record[2] = static_cast<char>(address);
    record[3] = static_cast<char>(value);
    return record;
}
