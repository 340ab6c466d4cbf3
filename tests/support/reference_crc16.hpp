#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/XMODEM the slow way, straight from its definition, to hold the programs' own against:
// every data bit shifted in, most significant first, then sixteen zero bits (the augmented form).
inline std::uint16_t reference_crc16(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length + 2; ++i) {
        const std::uint8_t byte = i < length ? data[i] : 0;
        for (int bit = 7; bit >= 0; --bit) {
            crc = crc << 1 | ((byte >> bit) & 1u);
            if ((crc & 0x10000) != 0)
                crc ^= 0x1021;
        }
    }
    return static_cast<std::uint16_t>(crc);
}
