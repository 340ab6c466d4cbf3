#include "image_summary.hpp"
#include "json_text.hpp"

#include "pic18_image_builder.hpp"

#include <bitset>
#include <cassert>
#include <cstdio>

namespace {

// The loader image's 16-bit addresses reach the first 64 KiB, whatever the part holds.
constexpr std::uint32_t program_reach = 0x10000;
constexpr std::uint32_t row_bytes = prog_mem_data_size;
constexpr std::uint32_t rows = program_reach / row_bytes;
constexpr std::uint32_t eeprom_size = eeprom_last - eeprom_first + 1;
constexpr std::uint32_t eeprom_bytes_per_mark = 4;
constexpr std::uint32_t marks_per_line = 64;

std::string hex_label(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

void append_json_lines(std::string& out, const char* name, const std::vector<std::string>& lines)
{
    out += '"';
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            out += ',';
        append_json_string(out, lines[i]);
    }
    out += ']';
}

} // namespace

image_summary summarise_image(const std::string& image)
{
    assert(image.size() % record_size == 0);
    std::bitset<rows> written_rows;
    std::bitset<eeprom_size> written_eeprom;
    image_summary summary;
    for (std::size_t at = 0; at < image.size(); at += record_size) {
        const auto kind = static_cast<std::uint8_t>(image[at]);
        const auto high = static_cast<std::uint8_t>(image[at + 1]);
        const auto low = static_cast<std::uint8_t>(image[at + 2]);
        ++summary.records;
        if (kind == prog_mem_record_kind)
            written_rows.set((high * 256u + low) / row_bytes);
        else
            written_eeprom.set(low);
    }
    summary.program_rows = static_cast<std::uint32_t>(written_rows.count());
    summary.eeprom_bytes = static_cast<std::uint32_t>(written_eeprom.count());

    for (std::uint32_t first = 0; first < rows; first += marks_per_line) {
        std::string line = hex_label(first * row_bytes, 4) + "  ";
        for (std::uint32_t row = first; row < first + marks_per_line; ++row)
            line += row * row_bytes < prog_mem_first ? 'B' : written_rows.test(row) ? '#' : '.';
        summary.program_map.push_back(line);
    }
    for (std::uint32_t first = 0; first < eeprom_size; first += marks_per_line * eeprom_bytes_per_mark) {
        std::string line = hex_label(first, 3) + "  ";
        for (std::uint32_t at = first; at < first + marks_per_line * eeprom_bytes_per_mark && at < eeprom_size;
             at += eeprom_bytes_per_mark) {
            bool any = false;
            for (std::uint32_t i = at; i < at + eeprom_bytes_per_mark; ++i)
                any = any || written_eeprom.test(i);
            line += any ? '#' : '.';
        }
        summary.eeprom_map.push_back(line);
    }
    return summary;
}

std::string summary_json(const image_summary& summary)
{
    std::string out = "{\"records\":" + std::to_string(summary.records) +
                      ",\"program_rows\":" + std::to_string(summary.program_rows) +
                      ",\"eeprom_bytes\":" + std::to_string(summary.eeprom_bytes) + ',';
    append_json_lines(out, "program_map", summary.program_map);
    out += ',';
    append_json_lines(out, "eeprom_map", summary.eeprom_map);
    out += '}';
    return out;
}
