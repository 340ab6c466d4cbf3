/*
 * Packs addressed bytes into fixed-size loader records. convert gathers program memory bytes in
 * one block record and writes it when an address beyond the block arrives or the input ends, while
 * each EEPROM byte goes out at once in its own record. Addresses may repeat but never fall, so a
 * written block is never needed again.
 */
#include "pic18_image_builder.hpp"

#include "throw_error.hpp"

#include <cassert>
#include <cstring>

namespace {

constexpr std::uint32_t data_offset = 3;

void reset_block(std::uint8_t (&record)[record_size])
{
    std::memset(record, 0x00, record_size);
    record[0] = prog_mem_record_kind;
    // Bytes the input leaves out stay 0xFF in the record.
    std::memset(record + data_offset, 0xFF, prog_mem_data_size);
}

void reset_eeprom(std::uint8_t (&record)[record_size])
{
    std::memset(record, 0x00, record_size);
    record[0] = eeprom_record_kind;
    record[data_offset] = 0xFF;
}

void write_record(std::ostream& out, const std::uint8_t (&record)[record_size])
{
    out.write(reinterpret_cast<const char*>(record), record_size);
}

} // namespace

void pic18_image_builder::convert(hex_reader& reader, std::ostream& out)
{
    std::uint8_t block[record_size];
    std::uint8_t eeprom[record_size];
    reset_block(block);
    reset_eeprom(eeprom);
    std::uint32_t previous_address = 0;
    // Starting at 0 sends addresses below 64 straight to the range check.
    std::uint32_t block_address = 0;
    // One past the end of the block while it holds data, 0 while it holds none.
    std::uint32_t data_block_end = 0;

    std::uint32_t address;
    std::uint8_t value;
    while (reader.read_byte(address, value)) {
        // Most bytes land in the block that already holds data, after the byte before them.
        if (address >= previous_address && address < data_block_end) {
            block[data_offset + (address - block_address)] = value;
            previous_address = address;
            continue;
        }
        if (address < previous_address)
            throw_error("Error: Address must increment in input file");
        // An EEPROM address also lands here, so the pending program block is written ahead of it.
        if (address >= block_address + prog_mem_data_size) {
            if (data_block_end != 0) {
                write_record(out, block);
                reset_block(block);
                // With 0 here the quick test above fails, and the next byte gets the full checks.
                data_block_end = 0;
            }
            if (address >= prog_mem_first && address <= prog_mem_last) {
                // Clears the low six bits: 0x1275 gives block 0x1240, header bytes 0x12 and 0x40,
                // and the value goes to record[3 + 0x35].
                block_address = address & ~(prog_mem_data_size - 1);
                block[1] = static_cast<std::uint8_t>(block_address >> 8);
                block[2] = static_cast<std::uint8_t>(block_address);
            }
        }
        if (address >= prog_mem_first && address <= prog_mem_last) {
            assert(address - block_address < prog_mem_data_size);
            block[data_offset + (address - block_address)] = value;
            data_block_end = block_address + prog_mem_data_size;
        }
        else if (address >= eeprom_first && address <= eeprom_last) {
            // Only the low byte is stored: 0xF00012 becomes 0x12.
            eeprom[2] = static_cast<std::uint8_t>(address);
            eeprom[data_offset] = value;
            write_record(out, eeprom);
            reset_eeprom(eeprom);
        }
        else {
            throw_error("Address 0x%lx is out of range.\n"
                        "Code must be located above address 0x200, config bytes cannot be programmed",
                        static_cast<unsigned long>(address));
        }
        previous_address = address;
    }
    // No later address pushes out the last block, so it is written here.
    if (data_block_end != 0)
        write_record(out, block);
}
