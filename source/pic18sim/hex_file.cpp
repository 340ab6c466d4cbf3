#include "hex_file.hpp"

#include "throw_error.hpp"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint32_t bytes_per_record = 16;

constexpr std::uint8_t data_type = 0x00;
constexpr std::uint8_t end_of_file_type = 0x01;
constexpr std::uint8_t extended_linear_address_type = 0x04;

void write_upper_address(std::ostream& out, std::uint16_t upper)
{
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
    write_hex_record(out, extended_linear_address_type, 0, data, 2);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

void write_hex_record(std::ostream& out, std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                      std::uint32_t length)
{
    char text[16];
    std::uint8_t sum = static_cast<std::uint8_t>(length + (address >> 8) + address + type);
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(length), static_cast<unsigned>(address),
                  static_cast<unsigned>(type));
    out << text;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(data[i]));
        out << text;
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(static_cast<std::uint8_t>(-sum)));
    out << text << '\n';
}

void write_hex_file(std::ostream& out, const pic18_part& part)
{
    std::uint8_t row[bytes_per_record];
    write_upper_address(out, 0);
    for (std::uint32_t block = 0; block < program_block_count; ++block) {
        if (!part.block_written(block))
            continue;
        for (std::uint32_t offset = 0; offset < program_block_size; offset += bytes_per_record) {
            const std::uint32_t address = block * program_block_size + offset;
            for (std::uint32_t i = 0; i < bytes_per_record; ++i)
                row[i] = part.program_byte(address + i);
            write_hex_record(out, data_type, static_cast<std::uint16_t>(address), row, bytes_per_record);
        }
    }
    if (part.eeprom_bytes_written() != 0) {
        write_upper_address(out, static_cast<std::uint16_t>(hex_eeprom_base >> 16));
        // Unwritten EEPROM bytes are left out, so a run of written bytes ends a record early.
        std::uint32_t address = 0;
        while (address < eeprom_size) {
            if (!part.eeprom_written(address)) {
                ++address;
                continue;
            }
            const std::uint32_t first = address;
            std::uint32_t length = 0;
            do {
                row[length++] = part.eeprom_byte(address++);
            } while (address < eeprom_size && address % bytes_per_record != 0 && part.eeprom_written(address));
            write_hex_record(out, data_type, static_cast<std::uint16_t>(first), row, length);
        }
    }
    write_hex_record(out, end_of_file_type, 0, nullptr, 0);
}

hex_content read_hex_file(std::istream& in, const std::string& name)
{
    hex_content content;
    std::uint32_t upper = 0;
    std::string line;
    for (std::uint32_t line_number = 1; std::getline(in, line); ++line_number) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != ':')
            throw_error("Error: %s line %u: a record must start with ':'", name.c_str(), line_number);
        if (line.size() % 2 != 1 || line.size() < 11)
            throw_error("Error: %s line %u: a record needs an even number of hex digits, at least 10",
                        name.c_str(), line_number);
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int high = hex_digit(line[i]);
            const int low = hex_digit(line[i + 1]);
            if (high < 0 || low < 0)
                throw_error("Error: %s line %u: not a hex digit in column %u", name.c_str(), line_number,
                            static_cast<unsigned>(high < 0 ? i + 1 : i + 2));
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        const std::uint32_t length = bytes[0];
        if (bytes.size() != length + 5)
            throw_error("Error: %s line %u: the record says %u data bytes but holds %u", name.c_str(), line_number,
                        static_cast<unsigned>(length), static_cast<unsigned>(bytes.size() - 5));
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes)
            sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0)
            throw_error("Error: %s line %u: checksum mismatch", name.c_str(), line_number);
        const std::uint32_t offset = std::uint32_t{bytes[1]} << 8 | bytes[2];
        const std::uint8_t type = bytes[3];
        if (type == data_type) {
            for (std::uint32_t i = 0; i < length; ++i)
                content[(upper + ((offset + i) & 0xFFFF))] = bytes[4 + i];
        }
        else if (type == extended_linear_address_type) {
            if (length != 2)
                throw_error("Error: %s line %u: an extended linear address record holds 2 bytes", name.c_str(),
                            line_number);
            upper = (std::uint32_t{bytes[4]} << 8 | bytes[5]) << 16;
        }
        else if (type == end_of_file_type) {
            return content;
        }
        else {
            throw_error("Error: %s line %u: record type %02X is not supported", name.c_str(), line_number,
                        static_cast<unsigned>(type));
        }
    }
    if (in.bad())
        throw_error("Error: Cannot read %s", name.c_str());
    throw_error("Error: %s has no end-of-file record", name.c_str());
}

part_comparison compare_part(const pic18_part& part, const hex_content& expected)
{
    part_comparison result;
    auto file_value = [&expected](std::uint32_t address) -> std::uint8_t {
        const auto found = expected.find(address);
        return found == expected.end() ? 0xFF : found->second;
    };
    for (const auto& [address, value] : expected) {
        const bool program = address >= bootloader_end && address < program_memory_size;
        const bool eeprom = address >= hex_eeprom_base && address < hex_eeprom_base + eeprom_size;
        if (!program && !eeprom)
            result.differences.push_back(byte_difference{address, false, 0xFF, value});
    }
    for (std::uint32_t address = bootloader_end; address < program_memory_size; ++address) {
        const std::uint8_t wanted = file_value(address);
        if (part.program_byte(address) != wanted)
            result.differences.push_back(byte_difference{address, true, part.program_byte(address), wanted});
    }
    for (std::uint32_t address = 0; address < eeprom_size; ++address) {
        const std::uint8_t wanted = file_value(hex_eeprom_base + address);
        if (part.eeprom_byte(address) != wanted)
            result.differences.push_back(
                byte_difference{hex_eeprom_base + address, true, part.eeprom_byte(address), wanted});
    }
    std::sort(result.differences.begin(), result.differences.end(),
              [](const byte_difference& a, const byte_difference& b) { return a.address < b.address; });
    return result;
}
