#include "pic18_part.hpp"

#include "record_maker.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

const std::uint8_t* bytes_of(const std::string& record)
{
    return reinterpret_cast<const std::uint8_t*>(record.data());
}

bool same_content(const pic18_part& a, const pic18_part& b)
{
    for (std::uint32_t address = 0; address < program_memory_size; ++address)
        if (a.program_byte(address) != b.program_byte(address))
            return false;
    for (std::uint32_t block = 0; block < program_block_count; ++block)
        if (a.block_written(block) != b.block_written(block))
            return false;
    for (std::uint32_t address = 0; address < eeprom_size; ++address)
        if (a.eeprom_byte(address) != b.eeprom_byte(address) || a.eeprom_written(address) != b.eeprom_written(address))
            return false;
    return true;
}

std::string with_byte(std::string record, std::size_t offset, char value)
{
    record[offset] = value;
    return record;
}

TEST(pic18_part, starts_erased_with_nothing_written)
{
    const auto part = std::make_unique<pic18_part>();
    for (std::uint32_t address = 0; address < program_memory_size; ++address)
        ASSERT_EQ(part->program_byte(address), 0xFF) << address;
    for (std::uint32_t address = 0; address < eeprom_size; ++address)
        ASSERT_EQ(part->eeprom_byte(address), 0xFF) << address;
    EXPECT_EQ(part->blocks_written(), 0u);
    EXPECT_EQ(part->eeprom_bytes_written(), 0u);
}

TEST(pic18_part, program_record_writes_exactly_its_block)
{
    auto part = std::make_unique<pic18_part>();
    const record_result result = part->apply_record(bytes_of(program_record(0x1240, 0x10)));
    ASSERT_TRUE(result.applied) << result.refusal;
    EXPECT_EQ(part->program_byte(0x123F), 0xFF);
    for (std::uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(part->program_byte(0x1240 + i), 0x10 + i);
    EXPECT_EQ(part->program_byte(0x1280), 0xFF);
    EXPECT_TRUE(part->block_written(0x1240 / 64));
    EXPECT_EQ(part->blocks_written(), 1u);
}

TEST(pic18_part, erased_looking_block_still_counts_as_written)
{
    auto part = std::make_unique<pic18_part>();
    std::string record = program_record(0xFFC0, 0);
    for (int i = 0; i < 64; ++i)
        record[3 + i] = '\xFF';
    ASSERT_TRUE(part->apply_record(bytes_of(record)).applied);
    EXPECT_TRUE(part->block_written(program_block_count - 1));
}

TEST(pic18_part, later_records_overwrite_earlier_ones)
{
    auto part = std::make_unique<pic18_part>();
    ASSERT_TRUE(part->apply_record(bytes_of(program_record(0x200, 0x00))).applied);
    ASSERT_TRUE(part->apply_record(bytes_of(program_record(0x200, 0x80))).applied);
    ASSERT_TRUE(part->apply_record(bytes_of(eeprom_record(0x07, 0x01))).applied);
    ASSERT_TRUE(part->apply_record(bytes_of(eeprom_record(0x07, 0x02))).applied);
    EXPECT_EQ(part->program_byte(0x200), 0x80);
    EXPECT_EQ(part->eeprom_byte(0x07), 0x02);
    EXPECT_EQ(part->blocks_written(), 1u);
    EXPECT_EQ(part->eeprom_bytes_written(), 1u);
}

TEST(pic18_part, eeprom_record_writes_one_byte)
{
    auto part = std::make_unique<pic18_part>();
    ASSERT_TRUE(part->apply_record(bytes_of(eeprom_record(0x00, 0x12))).applied);
    ASSERT_TRUE(part->apply_record(bytes_of(eeprom_record(0xFF, 0x00))).applied);
    EXPECT_EQ(part->eeprom_byte(0x00), 0x12);
    EXPECT_EQ(part->eeprom_byte(0x01), 0xFF);
    EXPECT_FALSE(part->eeprom_written(0x01));
    EXPECT_EQ(part->eeprom_byte(0xFF), 0x00);
    EXPECT_TRUE(part->eeprom_written(0xFF));
    EXPECT_EQ(part->blocks_written(), 0u);
}

struct refused_case
{
    const char* name;
    std::string record;
    const char* reason;
};

void PrintTo(const refused_case& c, std::ostream* os)
{
    *os << c.name;
}

class refused_records : public testing::TestWithParam<refused_case>
{
};

TEST_P(refused_records, leave_the_part_unchanged_and_say_why)
{
    const refused_case& c = GetParam();
    auto part = std::make_unique<pic18_part>();
    ASSERT_TRUE(part->apply_record(bytes_of(program_record(0x400, 0x33))).applied);
    ASSERT_TRUE(part->apply_record(bytes_of(eeprom_record(0x10, 0x44))).applied);
    auto before = std::make_unique<pic18_part>(*part);

    const record_result result = part->apply_record(bytes_of(c.record));
    EXPECT_FALSE(result.applied);
    EXPECT_NE(result.refusal.find(c.reason), std::string::npos) << result.refusal;
    EXPECT_TRUE(same_content(*part, *before));
}

INSTANTIATE_TEST_SUITE_P(
    pic18_part, refused_records,
    testing::Values(
        refused_case{"bootloader_area_start", program_record(0x0000, 0), "protected bootloader area"},
        refused_case{"last_bootloader_block", program_record(0x01C0, 0), "address 0x01c0 lies in the protected"},
        refused_case{"misaligned_program_address", program_record(0x0210, 0), "0x0210 is not a multiple of 0x40"},
        refused_case{"misaligned_in_bootloader_area", program_record(0x0001, 0), "not a multiple"},
        refused_case{"program_padding_not_zero", with_byte(program_record(0x400, 0), 127, 1), "non-zero padding"},
        refused_case{"program_padding_start_not_zero", with_byte(program_record(0x400, 0), 67, 1), "non-zero padding"},
        refused_case{"eeprom_address_beyond_256", with_byte(eeprom_record(0x10, 0), 1, 1), "EEPROM address 0x110"},
        refused_case{"eeprom_padding_not_zero", with_byte(eeprom_record(0x10, 0), 4, 1), "non-zero padding"},
        refused_case{"eeprom_padding_end_not_zero", with_byte(eeprom_record(0x10, 0), 127, 1), "non-zero padding"},
        refused_case{"kind_2", with_byte(program_record(0x400, 0), 0, 2), "unknown record kind 0x02"},
        refused_case{"kind_ff", with_byte(program_record(0x400, 0), 0, '\xFF'), "unknown record kind 0xff"}),
    [](const testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

} // namespace
