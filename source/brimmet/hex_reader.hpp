#pragma once

#include <cstdint>

// Hands out the data bytes of a HEX file one at a time, each with its full address.
class hex_reader
{
public:
    virtual ~hex_reader() = default;

    // Word-wise variant for targets whose HEX files hold 16-bit words: false at the end of the data.
    virtual bool read_word(std::uint32_t& address, std::uint16_t& value) = 0;
    // False at the end of the data.
    virtual bool read_byte(std::uint32_t& address, std::uint8_t& value) = 0;
};
