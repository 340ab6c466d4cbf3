#include "part_map.hpp"

#include "record_maker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void program_into(pic18_part& part, const std::string& record)
{
    ASSERT_TRUE(part.apply_record(reinterpret_cast<const std::uint8_t*>(record.data())).applied);
}

TEST(part_map, marks_each_block_in_its_place)
{
    auto part = std::make_unique<pic18_part>();
    program_into(*part, program_record(0x200, 0));
    program_into(*part, program_record(0x1FC0, 0));
    program_into(*part, program_record(0xFFC0, 0));
    program_into(*part, eeprom_record(0x00, 0));
    program_into(*part, eeprom_record(0x07, 0));
    program_into(*part, eeprom_record(0xFF, 0));
    std::ostringstream out;
    write_part_map(out, *part);
    const std::vector<std::string> lines = lines_of(out.str());

    ASSERT_EQ(lines.size(), 20u) << out.str();
    EXPECT_EQ(lines[0], "Program memory, one mark per 64 bytes (B bootloader, # written, . erased):");
    EXPECT_EQ(lines[1], "  0000  BBBBBBBB#" + std::string(55, '.'));
    EXPECT_EQ(lines[2], "  1000  " + std::string(63, '.') + "#");
    EXPECT_EQ(lines[3], "  2000  " + std::string(64, '.'));
    EXPECT_EQ(lines[16], "  F000  " + std::string(63, '.') + "#");
    EXPECT_EQ(lines[17], "Data EEPROM, one mark per 4 bytes (# written, . erased):");
    EXPECT_EQ(lines[18], "    00  ##" + std::string(61, '.') + "#");
    EXPECT_EQ(lines[19], "Written: 3 of 1016 program blocks, 3 of 256 EEPROM bytes.");
}

} // namespace
