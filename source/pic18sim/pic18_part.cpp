#include "pic18_part.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t eeprom_record_kind = 0x00;
constexpr std::uint8_t program_record_kind = 0x01;
constexpr std::uint32_t data_offset = 3;

record_result refused(const char* format, unsigned value)
{
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return record_result{false, text};
}

bool all_zero(const std::uint8_t* first, const std::uint8_t* last)
{
    for (; first != last; ++first)
        if (*first != 0)
            return false;
    return true;
}

} // namespace

pic18_part::pic18_part()
{
    std::memset(m_program, 0xFF, sizeof m_program);
    std::memset(m_block_written, 0, sizeof m_block_written);
    std::memset(m_eeprom, 0xFF, sizeof m_eeprom);
    std::memset(m_eeprom_written, 0, sizeof m_eeprom_written);
}

record_result pic18_part::apply_record(const std::uint8_t* record)
{
    const std::uint8_t* const end = record + loader_record_size;
    if (record[0] == program_record_kind) {
        const std::uint32_t address = (std::uint32_t{record[1]} << 8) | record[2];
        if (address % program_block_size != 0)
            return refused("program block address 0x%04x is not a multiple of 0x40", address);
        if (address < bootloader_end)
            return refused("program block address 0x%04x lies in the protected bootloader area below 0x200",
                           address);
        if (!all_zero(record + data_offset + program_block_size, end))
            return refused("program block record for 0x%04x has non-zero padding", address);
        std::memcpy(m_program + address, record + data_offset, program_block_size);
        m_block_written[address / program_block_size] = true;
        return record_result{true, ""};
    }
    if (record[0] == eeprom_record_kind) {
        if (record[1] != 0)
            return refused("EEPROM address 0x%x is beyond the 256 bytes of data EEPROM",
                           (unsigned{record[1]} << 8) | record[2]);
        if (!all_zero(record + data_offset + 1, end))
            return refused("EEPROM record for 0x%02x has non-zero padding", record[2]);
        m_eeprom[record[2]] = record[data_offset];
        m_eeprom_written[record[2]] = true;
        return record_result{true, ""};
    }
    return refused("unknown record kind 0x%02x", record[0]);
}

std::uint32_t pic18_part::blocks_written() const
{
    std::uint32_t count = 0;
    for (bool written : m_block_written)
        count += written ? 1 : 0;
    return count;
}

std::uint32_t pic18_part::eeprom_bytes_written() const
{
    std::uint32_t count = 0;
    for (bool written : m_eeprom_written)
        count += written ? 1 : 0;
    return count;
}
