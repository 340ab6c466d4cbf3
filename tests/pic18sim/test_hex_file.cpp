#include "hex_file.hpp"
#include "verdict.hpp"

#include "cex.hpp"
#include "record_maker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

namespace {

void program_into(pic18_part& part, const std::string& record)
{
    ASSERT_TRUE(part.apply_record(reinterpret_cast<const std::uint8_t*>(record.data())).applied);
}

std::string hex_text(const pic18_part& part)
{
    std::ostringstream out;
    write_hex_file(out, part);
    return out.str();
}

hex_content read_text(const std::string& text)
{
    std::istringstream in(text);
    return read_hex_file(in, "test.hex");
}

std::string read_error(const std::string& text)
{
    try {
        read_text(text);
    }
    catch (const cex& error) {
        return error.message();
    }
    return "";
}

TEST(hex_writer, empty_part_gives_only_the_frame)
{
    const auto part = std::make_unique<pic18_part>();
    EXPECT_EQ(hex_text(*part), ":020000040000FA\n:00000001FF\n");
}

TEST(hex_writer, written_block_goes_out_whole_in_16_byte_records)
{
    auto part = std::make_unique<pic18_part>();
    std::string record = program_record(0x200, 0);
    for (int i = 0; i < 64; ++i)
        record[3 + i] = '\xFF';
    record[3] = '\xAA';
    program_into(*part, record);
    EXPECT_EQ(hex_text(*part), ":020000040000FA\n"
                               ":10020000AAFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF53\n"
                               ":10021000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEE\n"
                               ":10022000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDE\n"
                               ":10023000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFCE\n"
                               ":00000001FF\n");
}

TEST(hex_writer, eeprom_runs_break_at_gaps_and_16_byte_rows)
{
    auto part = std::make_unique<pic18_part>();
    program_into(*part, eeprom_record(0x00, 0x11));
    program_into(*part, eeprom_record(0x01, 0x22));
    program_into(*part, eeprom_record(0x03, 0x33));
    program_into(*part, eeprom_record(0x0F, 0x44));
    program_into(*part, eeprom_record(0x10, 0x55));
    program_into(*part, eeprom_record(0xFF, 0x66));
    EXPECT_EQ(hex_text(*part), ":020000040000FA\n"
                               ":0200000400F00A\n"
                               ":020000001122CB\n"
                               ":0100030033C9\n"
                               ":01000F0044AC\n"
                               ":01001000559A\n"
                               ":0100FF00669A\n"
                               ":00000001FF\n");
}

TEST(hex_writer_and_reader, a_random_full_part_survives_the_round_trip)
{
    auto part = std::make_unique<pic18_part>();
    std::mt19937 random(1234);
    hex_content written;
    for (std::uint32_t address = 0x200; address < 0x10000; address += 64) {
        std::string record = program_record(static_cast<std::uint16_t>(address), 0);
        for (std::uint32_t i = 0; i < 64; ++i) {
            record[3 + i] = static_cast<char>(random());
            written[address + i] = static_cast<std::uint8_t>(record[3 + i]);
        }
        program_into(*part, record);
    }
    for (std::uint32_t address = 0; address < 256; ++address) {
        const auto value = static_cast<std::uint8_t>(random());
        program_into(*part, eeprom_record(static_cast<std::uint8_t>(address), value));
        written[0xF00000 + address] = value;
    }
    const hex_content read = read_text(hex_text(*part));
    EXPECT_EQ(read, written);
    EXPECT_TRUE(compare_part(*part, read).matches());
}

TEST(hex_reader, follows_extended_addresses_and_tolerates_case_and_line_ends)
{
    const hex_content content = read_text(":020000040000fa\r\n"
                                          ":02020000abcd84\r\n"
                                          "\n"
                                          ":0200000400F00A\r\n"
                                          ":0100050042B8\r\n"
                                          ":00000001FF\r\n"
                                          "anything after the end is not read\n");
    const hex_content expected = {{0x200, 0xAB}, {0x201, 0xCD}, {0xF00005, 0x42}};
    EXPECT_EQ(content, expected);
}

TEST(hex_reader, reads_what_gpasm_and_srec_cat_write)
{
    // gpasm's usual start and a 32-byte srec_cat line.
    const hex_content content = read_text(":020000040000FA\n"
                                          ":0402000020EF01F0FA\n"
                                          ":20100000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FE0\n"
                                          ":00000001FF\n");
    EXPECT_EQ(content.size(), 36u);
    EXPECT_EQ(content.at(0x200), 0x20);
    EXPECT_EQ(content.at(0x203), 0xF0);
    EXPECT_EQ(content.at(0x101F), 0x1F);
}

struct reader_error_case
{
    const char* name;
    const char* text;
    const char* message;
};

void PrintTo(const reader_error_case& c, std::ostream* os)
{
    *os << c.name;
}

class hex_reader_errors : public testing::TestWithParam<reader_error_case>
{
};

TEST_P(hex_reader_errors, name_the_file_line_and_fault)
{
    EXPECT_EQ(read_error(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    hex_reader, hex_reader_errors,
    testing::Values(
        reader_error_case{"no_colon", "020000040000FA\n", "Error: test.hex line 1: a record must start with ':'"},
        reader_error_case{"odd_digit_count", ":02000004000FA\n",
                          "Error: test.hex line 1: a record needs an even number of hex digits, at least 10"},
        reader_error_case{"too_short", ":000000FF\n",
                          "Error: test.hex line 1: a record needs an even number of hex digits, at least 10"},
        reader_error_case{"not_hex", "\n:0200000400G0FA\n", "Error: test.hex line 2: not a hex digit in column 12"},
        reader_error_case{"length_disagrees", ":03020000ABCD84\n",
                          "Error: test.hex line 1: the record says 3 data bytes but holds 2"},
        reader_error_case{"checksum", ":02020000ABCD85\n:00000001FF\n", "Error: test.hex line 1: checksum mismatch"},
        reader_error_case{"segment_address_type", ":020000021000EC\n",
                          "Error: test.hex line 1: record type 02 is not supported"},
        reader_error_case{"short_extended_address", ":0100000400FB\n",
                          "Error: test.hex line 1: an extended linear address record holds 2 bytes"},
        reader_error_case{"no_end_record", ":02020000ABCD84\n", "Error: test.hex has no end-of-file record"},
        reader_error_case{"empty_file", "", "Error: test.hex has no end-of-file record"}),
    [](const testing::TestParamInfo<reader_error_case>& info) { return std::string(info.param.name); });

class comparison : public testing::Test
{
protected:
    void SetUp() override
    {
        program_into(*m_part, program_record(0x200, 0x00));
        program_into(*m_part, eeprom_record(0x05, 0x42));
        for (std::uint32_t i = 0; i < 64; ++i)
            m_same[0x200 + i] = static_cast<std::uint8_t>(i);
        m_same[0xF00005] = 0x42;
    }

    std::string verdict(const hex_content& expected)
    {
        std::ostringstream out;
        write_verdict(out, compare_part(*m_part, expected), "app.hex");
        return out.str();
    }

    std::unique_ptr<pic18_part> m_part = std::make_unique<pic18_part>();
    hex_content m_same;
};

TEST_F(comparison, equal_content_matches)
{
    EXPECT_TRUE(compare_part(*m_part, m_same).matches());
    EXPECT_EQ(verdict(m_same), "Verdict: MATCH. The part holds exactly what app.hex says "
                               "(program memory 0x0200-0xFFFF and data EEPROM compared).\n");
}

TEST_F(comparison, bytes_the_file_leaves_out_count_as_erased)
{
    hex_content expected = m_same;
    expected[0x8000] = 0xFF;
    expected[0xF000FF] = 0xFF;
    EXPECT_TRUE(compare_part(*m_part, expected).matches());

    expected.erase(0x23F);
    const part_comparison result = compare_part(*m_part, expected);
    ASSERT_EQ(result.differences.size(), 1u);
    EXPECT_EQ(result.differences[0].address, 0x23Fu);
    EXPECT_EQ(result.differences[0].part_value, 63);
    EXPECT_EQ(result.differences[0].file_value, 0xFF);
}

TEST_F(comparison, differences_are_listed_in_address_order)
{
    hex_content expected = m_same;
    expected[0x300000] = 0x0F;  // a configuration byte
    expected[0xF00005] = 0x43;
    expected[0x0100] = 0x12;    // inside the bootloader
    expected[0xFFFF] = 0x00;
    EXPECT_EQ(verdict(expected), "Verdict: MISMATCH. 4 bytes differ from app.hex:\n"
                                 "  0x000100  file 0x12, but the bootloader cannot program this address\n"
                                 "  0x00FFFF  part 0xFF  file 0x00\n"
                                 "  0x300000  file 0x0F, but the bootloader cannot program this address\n"
                                 "  0xF00005  part 0x42  file 0x43\n");
}

TEST_F(comparison, a_long_list_is_cut_short)
{
    const std::string text = verdict(hex_content{});
    EXPECT_EQ(text.find("Verdict: MISMATCH. 65 bytes differ from app.hex:\n  0x000200  part 0x00  file 0xFF\n"), 0u)
        << text;
    EXPECT_NE(text.find("\n  ... and 57 more\n"), std::string::npos) << text;
}

} // namespace
