#include "hex_file.hpp"
#include "part_memory.hpp"
#include "verdict.hpp"

#include "cex.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

// A part of the given sizes, erased.
part_memory erased_part(std::uint32_t flash_bytes = 0x10000, std::uint32_t eeprom_bytes = 1024)
{
    return part_memory{std::vector<std::uint8_t>(flash_bytes, 0xFF), std::vector<std::uint8_t>(eeprom_bytes, 0xFF)};
}

void fill_row(part_memory& memory, std::uint32_t address, std::uint8_t first)
{
    for (std::uint32_t i = 0; i < 64; ++i)
        memory.program[address + i] = static_cast<std::uint8_t>(first + i);
}

std::string hex_text(const part_memory& memory)
{
    std::ostringstream out;
    write_hex_file(out, memory);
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

TEST(hex_writer, an_erased_part_gives_only_the_end)
{
    EXPECT_EQ(hex_text(erased_part()), ":00000001FF\n");
}

TEST(hex_writer, a_row_that_holds_data_goes_out_whole_in_16_byte_records)
{
    part_memory memory = erased_part();
    memory.program[0x200] = 0xAA;
    // The bootloader's own rows are never written out.
    memory.program[0x100] = 0x00;
    EXPECT_EQ(hex_text(memory), ":020000040000FA\n"
                                ":10020000AAFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF53\n"
                                ":10021000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEE\n"
                                ":10022000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDE\n"
                                ":10023000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFCE\n"
                                ":00000001FF\n");
}

TEST(hex_writer, eeprom_runs_break_at_erased_bytes_and_16_byte_rows)
{
    part_memory memory = erased_part();
    for (const auto& [address, value] :
         std::vector<std::pair<int, std::uint8_t>>{{0x00, 0x11}, {0x01, 0x22}, {0x03, 0x33}, {0x0F, 0x44}, {0x10, 0x55},
                                                   {0x3FF, 0x66}})
        memory.eeprom[address] = value;
    EXPECT_EQ(hex_text(memory), ":0200000400F00A\n"
                                ":020000001122CB\n"
                                ":0100030033C9\n"
                                ":01000F0044AC\n"
                                ":01001000559A\n"
                                ":0103FF006697\n"
                                ":00000001FF\n");
}

TEST(hex_writer_and_reader, a_random_full_part_survives_the_round_trip)
{
    part_memory memory = erased_part();
    std::mt19937 random(1234);
    hex_content written;
    for (std::uint32_t address = 0x200; address < 0x10000; ++address) {
        memory.program[address] = static_cast<std::uint8_t>(random());
        written[address] = memory.program[address];
    }
    for (std::uint32_t address = 0; address < 256; ++address) {
        memory.eeprom[address] = static_cast<std::uint8_t>(random());
        if (memory.eeprom[address] != 0xFF)
            written[0xF00000 + address] = memory.eeprom[address];
    }
    const hex_content read = read_text(hex_text(memory));
    EXPECT_EQ(read, written);
    EXPECT_TRUE(compare_part(memory, read).matches());
}

TEST(part_map, marks_rows_and_eeprom_and_counts_what_changed_since_power_on)
{
    // A 4 KiB part with 256 bytes of EEPROM: one line each.
    const part_memory before = [] {
        part_memory m = erased_part(0x1000, 256);
        fill_row(m, 0x0000, 0);
        fill_row(m, 0x0400, 0);
        fill_row(m, 0x0FC0, 0);
        return m;
    }();
    part_memory now = before;
    fill_row(now, 0x0240, 1);
    fill_row(now, 0x0400, 1);
    now.eeprom[0x05] = 0x00;
    now.eeprom[0xFF] = 0x00;
    std::ostringstream out;
    write_part_map(out, now, before);
    EXPECT_EQ(out.str(), "Program memory, one mark per 64-byte row (B bootloader, # holds data, . erased):\n"
                         "  0000  BBBBBBBB.#......#..............................................#\n"
                         "Data EEPROM, one mark per 4 bytes (# holds data, . erased):\n"
                         "   000  .#.............................................................#\n"
                         "Written: 2 of 56 program rows, 2 of 256 EEPROM bytes (changed since power-on).\n");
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
        fill_row(m_part, 0x200, 0x00);
        m_part.eeprom[0x05] = 0x42;
        for (std::uint32_t i = 0; i < 64; ++i)
            m_same[0x200 + i] = static_cast<std::uint8_t>(i);
        m_same[0xF00005] = 0x42;
    }

    std::string verdict(const hex_content& expected)
    {
        std::ostringstream out;
        write_verdict(out, compare_part(m_part, expected), "app.hex");
        return out.str();
    }

    part_memory m_part = erased_part();
    hex_content m_same;
};

TEST_F(comparison, equal_content_matches)
{
    EXPECT_TRUE(compare_part(m_part, m_same).matches());
    EXPECT_EQ(verdict(m_same), "Verdict: MATCH. The part holds exactly what app.hex says "
                               "(program memory 0x0200-0xFFFF and data EEPROM 0x00-0xFF compared).\n");
}

TEST_F(comparison, bytes_the_file_leaves_out_count_as_erased)
{
    hex_content expected = m_same;
    expected[0x8000] = 0xFF;
    expected[0xF000FF] = 0xFF;
    EXPECT_TRUE(compare_part(m_part, expected).matches());

    expected.erase(0x23F);
    const part_comparison result = compare_part(m_part, expected);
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

// The part holding the file from before is no upload's result: the verdict says first that
// nothing came, then what the part holds against the file.
TEST_F(comparison, with_no_block_arrived_says_so_whether_or_not_the_part_matches)
{
    std::ostringstream out;
    write_verdict(out, compare_part(m_part, m_same), "app.hex", false);
    EXPECT_EQ(out.str(), "Verdict: NOTHING UPLOADED. No block arrived, so the part holds what it held before, which is "
                         "what app.hex says (program memory 0x0200-0xFFFF and data EEPROM 0x00-0xFF compared).\n");
    hex_content expected = m_same;
    expected[0xF00005] = 0x43;
    out.str("");
    write_verdict(out, compare_part(m_part, expected), "app.hex", false);
    EXPECT_EQ(out.str(), "Verdict: NOTHING UPLOADED. No block arrived, so the part holds what it held before, which "
                         "differs from app.hex in 1 byte:\n"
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

// A smaller part ends where its flash ends; the bootloader writes EEPROM bytes 0-255 only.
TEST(comparison_window, follows_the_part_and_the_bootloader)
{
    part_memory memory = erased_part(0x4000, 1024);
    const hex_content beyond = {{0x4000, 0x00}, {0xF00100, 0x00}};
    std::ostringstream out;
    write_verdict(out, compare_part(memory, beyond), "app.hex");
    EXPECT_EQ(out.str(), "Verdict: MISMATCH. 2 bytes differ from app.hex:\n"
                         "  0x004000  file 0x00, but the bootloader cannot program this address\n"
                         "  0xF00100  file 0x00, but the bootloader cannot program this address\n");
    out.str("");
    write_verdict(out, compare_part(memory, hex_content{}), "app.hex");
    EXPECT_EQ(out.str(), "Verdict: MATCH. The part holds exactly what app.hex says "
                         "(program memory 0x0200-0x3FFF and data EEPROM 0x00-0xFF compared).\n");
}
