#include "intel_hex_reader.hpp"

#include "cex.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

namespace {

using byte_list = std::vector<std::pair<std::uint32_t, std::uint8_t>>;

// ":" + the given hex digits + the checksum that makes the record's bytes sum to zero.
std::string rec(const std::string& digits)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        sum += static_cast<unsigned>(std::stoul(digits.substr(i, 2), nullptr, 16));
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return ":" + digits + checksum;
}

const std::string eof_record = ":00000001FF\n";

struct outcome
{
    byte_list bytes;
    std::string error; // empty when the data ended with the end-of-file record
};

outcome read_all(const std::string& text)
{
    std::istringstream in(text);
    intel_hex_reader reader(in);
    outcome result;
    try {
        std::uint32_t address;
        std::uint8_t value;
        while (reader.read_byte(address, value))
            result.bytes.emplace_back(address, value);
    }
    catch (const cex& error) {
        result.error = error.message();
    }
    return result;
}

struct reader_case
{
    const char* name;
    std::string text;
    byte_list bytes;
    std::string error;
};

void PrintTo(const reader_case& c, std::ostream* os)
{
    *os << c.name;
}

class reader_cases : public testing::TestWithParam<reader_case>
{
};

TEST_P(reader_cases, delivers_bytes_then_ends_as_expected)
{
    const reader_case& c = GetParam();
    const outcome got = read_all(c.text);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.error, c.error);
}

const std::string unexpected_end = "Error: Unexpected end of file found in the input file.";

INSTANTIATE_TEST_SUITE_P(
    intel_hex_reader, reader_cases,
    testing::Values(
        reader_case{"one_record", rec("0302000001AABB") + "\n" + eof_record, {{0x200, 0x01}, {0x201, 0xAA}, {0x202, 0xBB}}, ""},
        reader_case{"lower_case_digits", ":0202000001ab50\n" + eof_record, {{0x200, 0x01}, {0x201, 0xAB}}, ""},
        // White space is skipped where a request begins, so it may sit between data byte pairs.
        reader_case{"crlf_blank_lines_and_breaks_between_pairs",
                    "\r\n:0302000001\r\n\tAA BB95\r\n\r\n:00000001FF\r\n",
                    {{0x200, 0x01}, {0x201, 0xAA}, {0x202, 0xBB}},
                    ""},
        reader_case{"extended_linear_address_f0",
                    rec("0200000400F0") + "\n" + rec("010000005A") + "\n" + eof_record,
                    {{0xF00000, 0x5A}},
                    ""},
        reader_case{"extended_linear_address_zero",
                    rec("020000040000") + "\n" + rec("0110000077") + "\n" + eof_record,
                    {{0x1000, 0x77}},
                    ""},
        reader_case{"records_back_to_back",
                    rec("020200000102") + rec("020202000304") + eof_record,
                    {{0x200, 1}, {0x201, 2}, {0x202, 3}, {0x203, 4}},
                    ""},
        reader_case{"empty_data_record_is_skipped", rec("00020000") + "\n" + rec("0102000011") + "\n" + eof_record, {{0x200, 0x11}}, ""},
        reader_case{"text_after_end_of_file_is_ignored", eof_record + "junk\n:zz", {}, ""},
        reader_case{"end_of_file_record_checksum_is_not_read", ":00000001\n", {}, ""},
        // Unusual fields convert as strtoul does with base 16: white space, a sign, "0x".
        reader_case{"unusual_fields_convert_like_strtoul", ":04020000 1-1+f0xEB\n" + eof_record, {{0x200, 0x01}, {0x201, 0xFF}, {0x202, 0x0F}, {0x203, 0x00}}, ""},
        reader_case{"segment_address_record_refused", rec("020000021000") + "\n" + eof_record, {}, "Error: Unexpected record type found in the input file: 2"},
        reader_case{"start_address_record_refused", rec("0400000500000200") + "\n" + eof_record, {}, "Error: Unexpected record type found in the input file: 5"},
        reader_case{"no_end_of_file_record", rec("0102000011") + "\n", {{0x200, 0x11}}, unexpected_end},
        reader_case{"empty_input", "", {}, unexpected_end},
        reader_case{"only_white_space", " \r\n\n", {}, unexpected_end},
        reader_case{"data_cut_short", ":02020000AA", {{0x200, 0xAA}}, unexpected_end},
        reader_case{"checksum_cut_short", ":0102000011F", {}, unexpected_end},
        reader_case{"header_cut_short_looking_like_end_of_file", ":0000001", {}, unexpected_end},
        reader_case{"bad_checksum_names_the_line",
                    rec("0102000011") + "\n\n:0102010022DB\n" + eof_record,
                    {{0x200, 0x11}},
                    "Error: Bad checksum in the record at line 3 of the input file."},
        reader_case{"bad_checksum_of_a_long_record", ":0402000001020304F1\n" + eof_record, {{0x200, 1}, {0x201, 2}, {0x202, 3}},
                    "Error: Bad checksum in the record at line 1 of the input file."},
        reader_case{"bad_checksum_of_extended_address", ":0200000400F00B\n" + eof_record, {}, "Error: Bad checksum in the record at line 1 of the input file."},
        reader_case{"record_shorter_than_its_count",
                    ":0302000011\n" + eof_record,
                    {{0x200, 0x11}},
                    "Error: The record at line 1 of the input file holds fewer data bytes than its byte count."},
        reader_case{"text_after_checksum",
                    rec("0102000011") + "AB\n" + eof_record,
                    {{0x200, 0x11}},
                    "Error: Unexpected text after the checksum of the record at line 1 of the input file."},
        reader_case{"extended_address_with_count_4",
                    rec("04000004000000F0") + "\n" + eof_record,
                    {},
                    "Error: The extended linear address record at line 1 of the input file has a byte count other than 2."},
        reader_case{"extended_address_followed_by_text",
                    rec("0200000400F0") + "12\n" + eof_record,
                    {},
                    "Error: Unexpected text after the checksum of the record at line 1 of the input file."},
        reader_case{"extended_address_at_the_end", rec("0200000400F0") + "\n", {}, unexpected_end}),
    [](const testing::TestParamInfo<reader_case>& info) { return std::string(info.param.name); });

TEST(intel_hex_reader, reads_past_its_internal_buffer_without_losing_a_byte)
{
    // Far more text than one read of the stream takes, with records split across reads.
    std::string text;
    byte_list expected;
    for (unsigned address = 0x200; address < 0x10000; address += 4) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "04%04X00%02X%02X%02X%02X", address, address & 0xFF, (address >> 8) & 0xFF, 0x5A,
                      (address * 7) & 0xFF);
        text += rec(digits) + "\r\n";
        expected.emplace_back(address, address & 0xFF);
        expected.emplace_back(address + 1, (address >> 8) & 0xFF);
        expected.emplace_back(address + 2, 0x5A);
        expected.emplace_back(address + 3, (address * 7) & 0xFF);
    }
    text += eof_record;
    const outcome got = read_all(text);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.bytes, expected);
}

TEST(intel_hex_reader, the_edge_of_a_read_from_the_stream_changes_nothing)
{
    // The reader takes the stream in 32 KiB pieces: blanks in front move every character of these
    // records across the edge of the first piece in turn, and nothing may change.
    const std::string tails[] = {
        rec("0302000001AABB") + "\r\n" + rec("0102030044") + "\r\n" + rec("0200000400F0") + "\r\n" +
            rec("0100FF005A") + "\r\n" + eof_record,
        ":04020000 1-1+f0xEB\n:0302040011\n 22\t3391\n" + eof_record,
        rec("1002000000112233445566778899AABBCCDDEEFF") + ":0102100011DB\n" + eof_record,
        rec("0302000001AABB") + ":0302030011\n" + eof_record,
        rec("0102000011"),
    };
    for (const std::string& tail : tails) {
        const outcome expected = read_all(tail);
        for (std::size_t before_edge = 0; before_edge < 48; ++before_edge) {
            const outcome got = read_all(std::string(32768 - before_edge, ' ') + tail);
            EXPECT_EQ(got.bytes, expected.bytes) << before_edge << " characters before the edge:\n" << tail;
            EXPECT_EQ(got.error, expected.error) << before_edge << " characters before the edge:\n" << tail;
        }
    }
}

TEST(intel_hex_reader, white_space_between_pairs_changes_nothing)
{
    // Plain records take the reader's short ways; a blank before every data pair after the first
    // forces the general one for each byte. Both must deliver the same.
    std::string plain, spaced;
    std::size_t byte_count = 0;
    unsigned seed = 12345;
    for (unsigned address = 0x200; address < 0x2000; address += 29) {
        char header[16];
        std::snprintf(header, sizeof header, "1D%04X00", address);
        std::string digits = header;
        std::string spaced_data;
        unsigned sum = 0x1D + (address >> 8) + (address & 0xFF);
        for (int i = 0; i < 29; ++i) {
            seed = seed * 1103515245 + 12345;
            char pair[3];
            std::snprintf(pair, sizeof pair, (seed >> 20) & 1 ? "%02x" : "%02X", (seed >> 8) & 0xFF);
            sum += (seed >> 8) & 0xFF;
            digits += pair;
            spaced_data += (i == 0 ? "" : i % 7 == 0 ? "\r\n" : " ") + std::string(pair);
        }
        char checksum[3];
        std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        plain += ":" + digits + checksum + "\n";
        byte_count += 29;
        spaced += ":" + std::string(header) + spaced_data + checksum + "\r\n";
    }
    const outcome from_plain = read_all(plain + eof_record);
    const outcome from_spaced = read_all(spaced + eof_record);
    EXPECT_EQ(from_plain.error, "");
    EXPECT_EQ(from_spaced.error, "");
    EXPECT_EQ(from_plain.bytes.size(), byte_count);
    EXPECT_EQ(from_plain.bytes, from_spaced.bytes);
}

TEST(intel_hex_reader, read_word_pairs_low_byte_first)
{
    std::istringstream in(rec("0401000012345678") + "\n" + eof_record);
    intel_hex_reader reader(in);
    std::uint32_t address;
    std::uint16_t value;
    ASSERT_TRUE(reader.read_word(address, value));
    EXPECT_EQ(address, 0x80u);
    EXPECT_EQ(value, 0x3412);
    ASSERT_TRUE(reader.read_word(address, value));
    EXPECT_EQ(address, 0x81u);
    EXPECT_EQ(value, 0x7856);
    EXPECT_FALSE(reader.read_word(address, value));
}

TEST(intel_hex_reader, read_word_refuses_an_odd_start)
{
    std::istringstream in(rec("020101001234") + "\n" + eof_record);
    intel_hex_reader reader(in);
    std::uint32_t address;
    std::uint16_t value;
    try {
        reader.read_word(address, value);
        FAIL() << "an odd word address was accepted";
    }
    catch (const cex& error) {
        EXPECT_EQ(error.message(), "Error: A two byte word was expected in the input file at address 0x00000101");
    }
}

TEST(intel_hex_reader, read_word_drops_a_lone_last_byte)
{
    std::istringstream in(rec("0101000012") + "\n" + eof_record);
    intel_hex_reader reader(in);
    std::uint32_t address;
    std::uint16_t value;
    EXPECT_FALSE(reader.read_word(address, value));
}

} // namespace
