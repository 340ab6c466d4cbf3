#include "part_map.hpp"

#include <cstdio>

namespace {

constexpr std::uint32_t blocks_per_line = 64;
constexpr std::uint32_t eeprom_bytes_per_mark = eeprom_size / blocks_per_line;

std::string hex_label(std::uint32_t value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

} // namespace

void write_part_map(std::ostream& out, const pic18_part& part)
{
    out << "Program memory, one mark per 64 bytes (B bootloader, # written, . erased):\n";
    for (std::uint32_t first = 0; first < program_block_count; first += blocks_per_line) {
        std::string line = "  " + hex_label(first * program_block_size, 4) + "  ";
        for (std::uint32_t block = first; block < first + blocks_per_line; ++block) {
            if (block * program_block_size < bootloader_end)
                line += 'B';
            else
                line += part.block_written(block) ? '#' : '.';
        }
        out << line << '\n';
    }
    out << "Data EEPROM, one mark per 4 bytes (# written, . erased):\n";
    std::string line = "    " + hex_label(0, 2) + "  ";
    for (std::uint32_t first = 0; first < eeprom_size; first += eeprom_bytes_per_mark) {
        bool written = false;
        for (std::uint32_t address = first; address < first + eeprom_bytes_per_mark; ++address)
            written = written || part.eeprom_written(address);
        line += written ? '#' : '.';
    }
    out << line << '\n';
    out << "Written: " << part.blocks_written() << " of " << program_block_count - bootloader_end / program_block_size
        << " program blocks, " << part.eeprom_bytes_written() << " of " << eeprom_size << " EEPROM bytes.\n";
}
