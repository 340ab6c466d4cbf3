#include "pic18_image_builder.hpp"

#include "cex.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using byte_list = std::vector<std::pair<std::uint32_t, std::uint8_t>>;

// Replays a fixed list of addressed bytes, as a HEX file would give them.
class listed_bytes final : public hex_reader
{
public:
    explicit listed_bytes(byte_list bytes) : m_bytes(std::move(bytes)) {}

    bool read_word(std::uint32_t&, std::uint16_t&) override { return false; }

    bool read_byte(std::uint32_t& address, std::uint8_t& value) override
    {
        if (m_next == m_bytes.size())
            return false;
        address = m_bytes[m_next].first;
        value = m_bytes[m_next].second;
        ++m_next;
        return true;
    }

private:
    byte_list m_bytes;
    std::size_t m_next = 0;
};

std::string block_record(std::uint32_t block_address, const std::map<std::uint32_t, std::uint8_t>& data)
{
    std::string record(128, '\0');
    record[0] = 0x01;
    record[1] = static_cast<char>(block_address >> 8);
    record[2] = static_cast<char>(block_address & 0xFF);
    for (int i = 0; i < 64; ++i)
        record[3 + i] = '\xFF';
    for (const auto& [offset, value] : data)
        record[3 + offset] = static_cast<char>(value);
    return record;
}

std::string eeprom_record(std::uint8_t address, std::uint8_t value)
{
    std::string record(128, '\0');
    record[2] = static_cast<char>(address);
    record[3] = static_cast<char>(value);
    return record;
}

byte_list run_of(std::uint32_t first, std::uint32_t last, std::uint8_t value)
{
    byte_list bytes;
    for (std::uint32_t a = first; a <= last; ++a)
        bytes.emplace_back(a, value);
    return bytes;
}

byte_list operator+(byte_list a, const byte_list& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct builder_case
{
    const char* name;
    byte_list bytes;
    std::string image;
    std::string error;
};

void PrintTo(const builder_case& c, std::ostream* os)
{
    *os << c.name;
}

class builder_cases : public testing::TestWithParam<builder_case>
{
};

TEST_P(builder_cases, writes_the_expected_records)
{
    const builder_case& c = GetParam();
    listed_bytes reader(c.bytes);
    std::ostringstream out;
    std::string error;
    try {
        pic18_image_builder().convert(reader, out);
    }
    catch (const cex& e) {
        error = e.message();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.str().size() % 128, 0u);
    EXPECT_EQ(out.str(), c.image);
}

const std::string out_of_range_prefix = "Address 0x";
std::string out_of_range(const char* shown)
{
    return out_of_range_prefix + shown +
           " is out of range.\nCode must be located above address 0x200, config bytes cannot be programmed";
}

const std::map<std::uint32_t, std::uint8_t> all_aa_64 = [] {
    std::map<std::uint32_t, std::uint8_t> m;
    for (std::uint32_t i = 0; i < 64; ++i)
        m[i] = 0xAA;
    return m;
}();

INSTANTIATE_TEST_SUITE_P(
    pic18_image_builder, builder_cases,
    testing::Values(
        builder_case{"no_data_gives_an_empty_image", {}, "", ""},
        builder_case{"bytes_at_both_ends_of_one_block", {{0x200, 0xAA}, {0x23F, 0xBB}}, block_record(0x200, {{0, 0xAA}, {63, 0xBB}}), ""},
        builder_case{"next_block_starts_a_new_record",
                     {{0x1234, 0x11}, {0x1240, 0x22}},
                     block_record(0x1200, {{0x34, 0x11}}) + block_record(0x1240, {{0, 0x22}}),
                     ""},
        builder_case{"full_blocks_then_eeprom",
                     run_of(0x200, 0x27F, 0xAA) + byte_list{{0xF000FF, 0x5A}},
                     block_record(0x200, all_aa_64) + block_record(0x240, all_aa_64) + eeprom_record(0xFF, 0x5A),
                     ""},
        builder_case{"eeprom_bytes_each_get_a_record_even_repeated",
                     {{0xF00000, 0x01}, {0xF00000, 0x02}, {0xF00010, 0x03}},
                     eeprom_record(0x00, 0x01) + eeprom_record(0x00, 0x02) + eeprom_record(0x10, 0x03),
                     ""},
        builder_case{"a_repeated_program_address_overwrites", {{0x300, 0x01}, {0x300, 0x02}}, block_record(0x300, {{0, 0x02}}), ""},
        builder_case{"top_of_program_memory", {{0xFFFF, 0x42}}, block_record(0xFFC0, {{63, 0x42}}), ""},
        builder_case{"below_the_program_window", {{0x1FF, 0x00}}, "", out_of_range("1ff")},
        builder_case{"address_zero_shows_without_leading_zeros", {{0x0, 0x00}}, "", out_of_range("0")},
        builder_case{"configuration_bytes_refused_after_the_block_is_written",
                     {{0x200, 0x01}, {0x300000, 0x00}},
                     block_record(0x200, {{0, 0x01}}),
                     out_of_range("300000")},
        builder_case{"above_the_eeprom_window", {{0xF00100, 0x00}}, "", out_of_range("f00100")},
        builder_case{"just_past_program_memory",
                     run_of(0x200, 0x20F, 0x77) + byte_list{{0x10000, 0x00}},
                     block_record(0x200, [] {
                         std::map<std::uint32_t, std::uint8_t> m;
                         for (std::uint32_t i = 0; i < 16; ++i)
                             m[i] = 0x77;
                         return m;
                     }()),
                     out_of_range("10000")},
        builder_case{"address_going_back_leaves_the_open_block_unwritten",
                     {{0x300, 0x01}, {0x2FF, 0x02}},
                     "",
                     "Error: Address must increment in input file"},
        builder_case{"program_byte_after_eeprom_refused",
                     {{0xF00000, 0x01}, {0x200, 0x02}},
                     eeprom_record(0x00, 0x01),
                     "Error: Address must increment in input file"}),
    [](const testing::TestParamInfo<builder_case>& info) { return std::string(info.param.name); });

} // namespace
