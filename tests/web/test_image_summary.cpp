#include "image_summary.hpp"

#include "intel_hex_reader.hpp"
#include "pic18_image_builder.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The image brimmet makes of the HEX text.
std::string image_of(const std::string& hex)
{
    std::istringstream input(hex);
    intel_hex_reader reader(input);
    std::ostringstream output;
    pic18_image_builder builder;
    builder.convert(reader, output);
    return output.str();
}

std::string marks(char c, std::size_t count)
{
    return std::string(count, c);
}

TEST(image_summary, counts_rows_and_eeprom_bytes_and_maps_them_where_they_lie)
{
    // 0x200 and 0x23F share a row; 0xFFC0 is the last row the image reaches; EEPROM 0x05 twice
    // (two records, one byte) and 0xFF.
    const std::string hex = ":020200000102F9\n"
                            ":01023F00AA14\n"
                            ":01FFC00055EB\n"
                            ":0200000400F00A\n"
                            ":0100050011E9\n"
                            ":0100050022D8\n"
                            ":0100FF0033CD\n"
                            ":00000001FF\n";
    const image_summary summary = summarise_image(image_of(hex));
    EXPECT_EQ(summary.records, 5u);
    EXPECT_EQ(summary.program_rows, 2u);
    EXPECT_EQ(summary.eeprom_bytes, 2u);
    ASSERT_EQ(summary.program_map.size(), 16u);
    EXPECT_EQ(summary.program_map[0], "0000  " + marks('B', 8) + "#" + marks('.', 55));
    for (std::size_t line = 1; line < 15; ++line)
        EXPECT_EQ(summary.program_map[line].substr(6), marks('.', 64)) << line;
    EXPECT_EQ(summary.program_map[15], "F000  " + marks('.', 63) + "#");
    ASSERT_EQ(summary.eeprom_map.size(), 1u);
    EXPECT_EQ(summary.eeprom_map[0], "000  ." + std::string("#") + marks('.', 61) + "#");
}

TEST(image_summary, an_empty_image_shows_the_bootloader_alone)
{
    const image_summary summary = summarise_image(image_of(":00000001FF\n"));
    EXPECT_EQ(summary.records, 0u);
    EXPECT_EQ(summary.program_rows, 0u);
    EXPECT_EQ(summary.eeprom_bytes, 0u);
    EXPECT_EQ(summary.program_map[0], "0000  " + marks('B', 8) + marks('.', 56));
    EXPECT_EQ(summary.eeprom_map[0], "000  " + marks('.', 64));
}

TEST(image_summary, json_carries_the_counts_and_every_map_line)
{
    const image_summary summary = summarise_image(image_of(":020200000102F9\n:00000001FF\n"));
    const std::string json = summary_json(summary);
    EXPECT_EQ(json.rfind("{\"records\":1,\"program_rows\":1,\"eeprom_bytes\":0,\"program_map\":[\"0000  BBBBBBBB#", 0), 0u)
        << json;
    EXPECT_NE(json.find("\"F000  " + marks('.', 64) + "\"],\"eeprom_map\":[\"000  " + marks('.', 64) + "\"]}"),
              std::string::npos)
        << json;
}

} // namespace
