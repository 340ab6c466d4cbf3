#include "hex_file.hpp"

#include "throw_error.hpp"

#include <cstdio>
#include <vector>

namespace {

constexpr std::uint8_t data_type = 0x00;
constexpr std::uint8_t end_of_file_type = 0x01;
constexpr std::uint8_t extended_linear_address_type = 0x04;
constexpr std::uint32_t bytes_per_record = 16;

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

void write_hex_content(std::ostream& out, const hex_content& bytes)
{
    std::uint32_t upper = 0xFFFFFFFF;
    for (auto at = bytes.begin(); at != bytes.end();) {
        const std::uint32_t first = at->first;
        if (first >> 16 != upper) {
            upper = first >> 16;
            const std::uint8_t upper_half[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            write_hex_record(out, extended_linear_address_type, 0, upper_half, 2);
        }
        std::uint8_t data[bytes_per_record];
        std::uint32_t length = 0;
        do
            data[length++] = (at++)->second;
        while (at != bytes.end() && at->first == first + length && at->first % bytes_per_record != 0);
        write_hex_record(out, data_type, static_cast<std::uint16_t>(first), data, length);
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
