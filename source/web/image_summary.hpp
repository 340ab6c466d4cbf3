#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a loader image holds, as the page shows it beside the file: its records, the 64-byte
// program rows and the EEPROM bytes they write, and a map of the part's memory in the marks
// pic18sim prints (B bootloader, # written, . left alone).
struct image_summary
{
    std::uint32_t records = 0;
    std::uint32_t program_rows = 0;
    std::uint32_t eeprom_bytes = 0;
    std::vector<std::string> program_map; // "0000  BBBBBBBB####....", 64 rows a line
    std::vector<std::string> eeprom_map;  // "000  ##..", 4 bytes a mark
};

// The image is what pic18_image_builder wrote: whole 128-byte records.
image_summary summarise_image(const std::string& image);

// The summary as a JSON object for the page to draw.
std::string summary_json(const image_summary& summary);
