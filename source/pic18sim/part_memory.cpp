#include "part_memory.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

constexpr std::uint32_t row_bytes = 64;
constexpr std::uint32_t marks_per_line = 64;
constexpr std::uint32_t eeprom_bytes_per_mark = 4;

std::vector<std::uint8_t> read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool erased(const std::vector<std::uint8_t>& bytes, std::uint32_t first, std::uint32_t count)
{
    return std::all_of(bytes.begin() + first, bytes.begin() + first + count, [](std::uint8_t b) { return b == 0xFF; });
}

bool same(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t first,
          std::uint32_t count)
{
    return std::equal(a.begin() + first, a.begin() + first + count, b.begin() + first);
}

std::string hex_label(std::uint32_t value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, static_cast<unsigned>(value));
    return text;
}

} // namespace

part_memory memory_of(const part_image& image, const part_info& part)
{
    part_memory memory;
    memory.program.assign(part.flash_bytes, 0xFF);
    for (auto at = image.bytes.begin(); at != image.bytes.end() && at->first < part.flash_bytes; ++at)
        memory.program[at->first] = at->second;
    memory.eeprom = eeprom_content(image, part);
    return memory;
}

part_memory read_memory_dump(const std::string& directory)
{
    return part_memory{read_whole(directory + "/program.bin"), read_whole(directory + "/eeprom.bin")};
}

void write_part_map(std::ostream& out, const part_memory& now, const part_memory& at_power_on)
{
    const auto program_size = static_cast<std::uint32_t>(now.program.size());
    const auto eeprom_size = static_cast<std::uint32_t>(now.eeprom.size());
    out << "Program memory, one mark per 64-byte row (B bootloader, # holds data, . erased):\n";
    for (std::uint32_t first = 0; first < program_size; first += marks_per_line * row_bytes) {
        std::string line = "  " + hex_label(first, 4) + "  ";
        for (std::uint32_t row = first; row < std::min(program_size, first + marks_per_line * row_bytes); row += row_bytes)
            line += row < bootloader_end ? 'B' : erased(now.program, row, row_bytes) ? '.' : '#';
        out << line << '\n';
    }
    out << "Data EEPROM, one mark per 4 bytes (# holds data, . erased):\n";
    for (std::uint32_t first = 0; first < eeprom_size; first += marks_per_line * eeprom_bytes_per_mark) {
        std::string line = "   " + hex_label(first, 3) + "  ";
        for (std::uint32_t at = first; at < std::min(eeprom_size, first + marks_per_line * eeprom_bytes_per_mark);
             at += eeprom_bytes_per_mark)
            line += erased(now.eeprom, at, eeprom_bytes_per_mark) ? '.' : '#';
        out << line << '\n';
    }
    write_changes(out, now, at_power_on, "power-on");
}

void write_changes(std::ostream& out, const part_memory& now, const part_memory& before, const std::string& since)
{
    const auto program_size = static_cast<std::uint32_t>(now.program.size());
    const auto eeprom_size = static_cast<std::uint32_t>(now.eeprom.size());
    std::uint32_t rows_changed = 0;
    for (std::uint32_t row = bootloader_end; row < program_size; row += row_bytes)
        rows_changed += same(now.program, before.program, row, row_bytes) ? 0 : 1;
    std::uint32_t bytes_changed = 0;
    for (std::uint32_t at = 0; at < eeprom_size; ++at)
        bytes_changed += now.eeprom[at] != before.eeprom[at] ? 1 : 0;
    out << "Written: " << rows_changed << " of " << (program_size - bootloader_end) / row_bytes << " program rows, "
        << bytes_changed << " of " << eeprom_size << " EEPROM bytes (changed since " << since << ").\n";
}

void write_hex_file(std::ostream& out, const part_memory& memory)
{
    // Erased rows and erased EEPROM bytes are left out.
    hex_content content;
    const auto program_size = static_cast<std::uint32_t>(memory.program.size());
    for (std::uint32_t row = bootloader_end; row < program_size; row += row_bytes)
        if (!erased(memory.program, row, row_bytes))
            for (std::uint32_t at = row; at < row + row_bytes; ++at)
                content.emplace_hint(content.end(), at, memory.program[at]);
    for (std::uint32_t at = 0; at < memory.eeprom.size(); ++at)
        if (memory.eeprom[at] != 0xFF)
            content.emplace_hint(content.end(), hex_eeprom_base + at, memory.eeprom[at]);
    write_hex_content(out, content);
}

part_comparison compare_part(const part_memory& memory, const hex_content& expected)
{
    part_comparison result;
    result.program_end = static_cast<std::uint32_t>(memory.program.size());
    const auto eeprom_size = static_cast<std::uint32_t>(memory.eeprom.size());
    const std::uint32_t eeprom_end = hex_eeprom_base + std::min(bootloader_eeprom_bytes, eeprom_size);
    auto file_value = [&expected](std::uint32_t address) -> std::uint8_t {
        const auto found = expected.find(address);
        return found == expected.end() ? 0xFF : found->second;
    };
    for (const auto& [address, value] : expected) {
        const bool program = address >= bootloader_end && address < result.program_end;
        const bool eeprom = address >= hex_eeprom_base && address < eeprom_end;
        if (!program && !eeprom)
            result.differences.push_back(byte_difference{address, false, 0xFF, value});
    }
    for (std::uint32_t address = bootloader_end; address < result.program_end; ++address) {
        const std::uint8_t wanted = file_value(address);
        if (memory.program[address] != wanted)
            result.differences.push_back(byte_difference{address, true, memory.program[address], wanted});
    }
    for (std::uint32_t address = hex_eeprom_base; address < eeprom_end; ++address) {
        const std::uint8_t held = memory.eeprom[address - hex_eeprom_base];
        const std::uint8_t wanted = file_value(address);
        if (held != wanted)
            result.differences.push_back(byte_difference{address, true, held, wanted});
    }
    std::sort(result.differences.begin(), result.differences.end(),
              [](const byte_difference& a, const byte_difference& b) { return a.address < b.address; });
    return result;
}
