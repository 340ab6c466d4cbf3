#include "intel_hex_reader.hpp"

#include "throw_error.hpp"

#include <cstdlib>

namespace {

constexpr std::uint8_t not_hex = 0xFF;

struct hex_digit_table
{
    std::uint8_t value[256];

    constexpr hex_digit_table() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = not_hex;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<std::uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<std::uint8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    }
};

constexpr hex_digit_table hex_digits;

inline std::uint8_t digit(char c)
{
    return hex_digits.value[static_cast<unsigned char>(c)];
}

// The white space of the C locale.
inline bool is_white_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

intel_hex_reader::intel_hex_reader(std::istream& is) : m_is(is) {}

bool intel_hex_reader::refill()
{
    if (m_failed || !m_is.good())
        return false;
    m_is.read(m_buffer, sizeof m_buffer);
    const std::streamsize count = m_is.gcount();
    m_next = m_buffer;
    m_end = m_buffer + count;
    return count > 0;
}

int intel_hex_reader::peek_char()
{
    if (m_next == m_end && !refill())
        return -1;
    return static_cast<unsigned char>(*m_next);
}

void intel_hex_reader::skip_white_space()
{
    for (;;) {
        const int c = peek_char();
        if (!is_white_space(c))
            return;
        if (c == '\n')
            ++m_line;
        ++m_next;
    }
}

// The next width characters exactly as they come, converted as strtoul with base 16 would:
// two plain digits take the short way, anything unusual (white space, a sign, "0x", the end of
// the input) the general conversion, so that both give the same number.
unsigned long intel_hex_reader::read_field(int width)
{
    if (m_end - m_next >= width) {
        unsigned long value = 0;
        int i = 0;
        for (; i < width; ++i) {
            const std::uint8_t d = digit(m_next[i]);
            if (d == not_hex)
                break;
            value = value << 4 | d;
        }
        if (i == width) {
            m_next += width;
            return value;
        }
    }
    char text[5];
    int length = 0;
    while (length < width) {
        const int c = peek_char();
        if (c < 0) {
            m_failed = true;
            break;
        }
        if (c == '\n')
            ++m_line;
        ++m_next;
        text[length++] = static_cast<char>(c);
    }
    text[length] = '\0';
    return std::strtoul(text, nullptr, 16);
}

std::uint8_t intel_hex_reader::read_hex_byte()
{
    const auto value = static_cast<std::uint8_t>(read_field(2));
    m_sum = static_cast<std::uint8_t>(m_sum + value);
    return value;
}

std::uint16_t intel_hex_reader::read_hex_word()
{
    const auto value = static_cast<std::uint16_t>(read_field(4));
    m_sum = static_cast<std::uint8_t>(m_sum + (value >> 8) + (value & 0xFF));
    return value;
}

void intel_hex_reader::unexpected_end() const
{
    throw_error("Error: Unexpected end of file found in the input file.");
}

// Common HEX tools all refuse a record whose bytes do not sum to zero: a corrupt record must
// never reach the part.
void intel_hex_reader::read_checksum()
{
    read_hex_byte();
    if (m_failed)
        unexpected_end();
    if (m_sum != 0)
        throw_error("Error: Bad checksum in the record at line %lu of the input file.",
                    static_cast<unsigned long>(m_record_line));
}

// Reads the header of the record whose ":" is next and acts on it; false for the end-of-file record.
bool intel_hex_reader::start_record()
{
    if (m_record_count != 0)
        throw_error("Error: The record at line %lu of the input file holds fewer data bytes than its byte count.",
                    static_cast<unsigned long>(m_record_line));
    ++m_next;
    m_record_line = m_line;
    m_sum = 0;
    m_record_count = read_hex_byte();
    const std::uint16_t record_address = read_hex_word();
    const std::uint8_t record_type = read_hex_byte();
    if (m_failed)
        unexpected_end();
    switch (record_type) {
    case 0x00:
        m_address = record_address;
        if (m_record_count == 0)
            read_checksum();
        return true;
    case 0x01:
        return false;
    case 0x04:
        if (m_record_count != 2)
            throw_error("Error: The extended linear address record at line %lu of the input file has a byte count "
                        "other than 2.",
                        static_cast<unsigned long>(m_record_line));
        m_upper_address = read_hex_word();
        m_record_count = 0;
        read_checksum();
        return true;
    default:
        throw_error("Error: Unexpected record type found in the input file: %d", record_type);
    }
}

bool intel_hex_reader::next_byte(std::uint16_t& low_address, std::uint8_t& value)
{
    for (;;) {
        skip_white_space();
        const int c = peek_char();
        if (c == ':') {
            if (!start_record())
                return false;
            if (m_record_count == 0)
                continue;
        }
        else {
            if (m_record_count == 0) {
                if (c < 0)
                    unexpected_end();
                throw_error("Error: Unexpected text after the checksum of the record at line %lu of the input file.",
                            static_cast<unsigned long>(m_record_line));
            }
            ++m_address;
        }
        break;
    }
    value = read_hex_byte();
    low_address = m_address;
    if (--m_record_count == 0)
        read_checksum();
    if (m_failed)
        unexpected_end();
    return true;
}

bool intel_hex_reader::read_byte(std::uint32_t& address, std::uint8_t& value)
{
    std::uint16_t low_address;
    if (!next_byte(low_address, value))
        return false;
    address = static_cast<std::uint32_t>(m_upper_address) << 16 | low_address;
    return true;
}

bool intel_hex_reader::read_word(std::uint32_t& address, std::uint16_t& value)
{
    std::uint16_t first_address, second_address;
    std::uint8_t first, second;
    if (!next_byte(first_address, first))
        return false;
    if (!next_byte(second_address, second))
        return false;
    const std::uint32_t byte_address = static_cast<std::uint32_t>(m_upper_address) << 16 | first_address;
    if ((first_address & 1) != 0 || second_address != static_cast<std::uint16_t>(first_address + 1))
        throw_error("Error: A two byte word was expected in the input file at address 0x%08lx",
                    static_cast<unsigned long>(byte_address));
    address = byte_address / 2;
    value = static_cast<std::uint16_t>(second << 8 | first);
    return true;
}
