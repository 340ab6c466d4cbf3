#pragma once

#include <cstdint>
#include <string>

constexpr std::uint32_t loader_record_size = 128;
constexpr std::uint32_t program_memory_size = 0x10000;
constexpr std::uint32_t program_block_size = 64;
constexpr std::uint32_t program_block_count = program_memory_size / program_block_size;
// The bootloader itself lives below this address and protects it from being overwritten.
constexpr std::uint32_t bootloader_end = 0x200;
constexpr std::uint32_t eeprom_size = 256;

// What became of one loader record.
struct record_result
{
    bool applied = false;
    // Why the record was refused; empty when it was applied.
    std::string refusal;
};

// The memories of a PIC18 part as its serial bootloader sees them: 64 KiB of program memory
// (erased to 0xFF, the bootloader's own area below 0x200 write-protected) and 256 bytes of data
// EEPROM (also 0xFF when erased). Remembers which blocks and bytes were written, so that a block
// written with 0xFF bytes still counts as programmed.
class pic18_part
{
public:
    pic18_part();

    // Applies one 128-byte loader record, or refuses it whole and leaves the part unchanged:
    // kind 1 writes a 64-byte program block, kind 0 one EEPROM byte. The padding of both kinds
    // must be zero, since a bootloader that ignored it would hide a broken converter.
    record_result apply_record(const std::uint8_t* record);

    std::uint8_t program_byte(std::uint32_t address) const { return m_program[address]; }
    bool block_written(std::uint32_t block) const { return m_block_written[block]; }
    std::uint8_t eeprom_byte(std::uint32_t address) const { return m_eeprom[address]; }
    bool eeprom_written(std::uint32_t address) const { return m_eeprom_written[address]; }

    std::uint32_t blocks_written() const;
    std::uint32_t eeprom_bytes_written() const;

private:
    std::uint8_t m_program[program_memory_size];
    bool m_block_written[program_block_count];
    std::uint8_t m_eeprom[eeprom_size];
    bool m_eeprom_written[eeprom_size];
};
