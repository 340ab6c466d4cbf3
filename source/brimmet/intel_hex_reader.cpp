#include "intel_hex_reader.hpp"

#include "throw_error.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// Set in a table entry for a character that is not a hex digit, so that it survives an OR.
constexpr unsigned not_hex = 0x100;

// A digit's value as the high and as the low half of a byte, so that a pair of digits decodes
// with two look-ups and one OR.
struct hex_digit_tables
{
    std::uint16_t high[256];
    std::uint16_t low[256];

    constexpr hex_digit_tables() : high(), low()
    {
        for (int c = 0; c < 256; ++c) {
            int value = -1;
            if (c >= '0' && c <= '9')
                value = c - '0';
            else if (c >= 'a' && c <= 'f')
                value = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value = c - 'A' + 10;
            high[c] = static_cast<std::uint16_t>(value < 0 ? not_hex : value << 4);
            low[c] = static_cast<std::uint16_t>(value < 0 ? not_hex : value);
        }
    }
};

constexpr hex_digit_tables hex_digits;

// A digit's value, or not_hex.
inline unsigned digit(char c)
{
    return hex_digits.low[static_cast<unsigned char>(c)];
}

// The value of two hex digits, or a number above 0xFF when either is not one.
inline unsigned hex_pair(const char* p)
{
    return hex_digits.high[static_cast<unsigned char>(p[0])] | hex_digits.low[static_cast<unsigned char>(p[1])];
}

// The white space of the C locale.
inline bool is_white_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

intel_hex_reader::intel_hex_reader(std::istream& is) : m_is(is)
{
    std::memset(m_buffer, 0, sentinel_size);
}

bool intel_hex_reader::refill()
{
    if (m_failed || !m_is.good())
        return false;
    m_is.read(m_buffer, buffer_size);
    const std::streamsize count = m_is.gcount();
    m_next = m_buffer;
    m_end = m_buffer + count;
    std::memset(m_buffer + count, 0, sentinel_size);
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
            const unsigned d = digit(m_next[i]);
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
        bad_checksum();
}

void intel_hex_reader::bad_checksum() const
{
    throw_error("Error: Bad checksum in the record at line %lu of the input file.",
                static_cast<unsigned long>(m_record_line));
}

// A data record of two or more bytes written the usual way (":", eight hex digits, the first data
// byte), taken in one go up to its first data byte; false, with nothing consumed, for anything else.
inline bool intel_hex_reader::start_data_record_quickly(std::uint8_t& value)
{
    if (m_record_count != 0 || m_end - m_next < 11)
        return false;
    const unsigned count = hex_pair(m_next + 1);
    const unsigned address_high = hex_pair(m_next + 3);
    const unsigned address_low = hex_pair(m_next + 5);
    const unsigned type = hex_pair(m_next + 7);
    const unsigned first = hex_pair(m_next + 9);
    if ((count | address_high | address_low | first) > 0xFF || count < 2 || type != 0x00)
        return false;
    m_next += 11;
    m_record_line = m_line;
    m_record_count = static_cast<std::uint8_t>(count - 1);
    m_address = static_cast<std::uint16_t>(address_high << 8 | address_low);
    m_sum = static_cast<std::uint8_t>(count + address_high + address_low + first);
    value = static_cast<std::uint8_t>(first);
    return true;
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

// The common case, taken without a call: inside a record, the next two characters are hex
// digits (and, at the record's last data byte, so are the two of the checksum). The byte's low
// address is then m_address. The sentinel after the buffered text is no hex digit, so no length
// check is needed.
inline bool intel_hex_reader::next_byte_quickly(std::uint8_t& value)
{
    if (m_record_count >= 2) {
        const unsigned pair = hex_pair(m_next);
        if (pair > 0xFF)
            return false;
        m_next += 2;
        value = static_cast<std::uint8_t>(pair);
        m_sum = static_cast<std::uint8_t>(m_sum + pair);
        ++m_address;
        --m_record_count;
        return true;
    }
    if (m_record_count == 1) {
        const unsigned pair = hex_pair(m_next);
        const unsigned checksum = hex_pair(m_next + 2);
        if ((pair | checksum) > 0xFF)
            return false;
        if (static_cast<std::uint8_t>(m_sum + pair + checksum) != 0)
            bad_checksum();
        m_next += 4;
        value = static_cast<std::uint8_t>(pair);
        ++m_address;
        m_record_count = 0;
        return true;
    }
    return false;
}

bool intel_hex_reader::next_byte(std::uint16_t& low_address, std::uint8_t& value)
{
    if (next_byte_quickly(value)) {
        low_address = m_address;
        return true;
    }
    return next_byte_in_general(low_address, value);
}

bool intel_hex_reader::next_byte_in_general(std::uint16_t& low_address, std::uint8_t& value)
{
    for (;;) {
        skip_white_space();
        const int c = peek_char();
        if (c == ':') {
            if (start_data_record_quickly(value)) {
                low_address = m_address;
                return true;
            }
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
    if (next_byte_quickly(value)) {
        address = static_cast<std::uint32_t>(m_upper_address) << 16 | m_address;
        return true;
    }
    return read_byte_in_general(address, value);
}

// Kept out of line so that the common case in read_byte needs no stack frame.
[[gnu::noinline]] bool intel_hex_reader::read_byte_in_general(std::uint32_t& address, std::uint8_t& value)
{
    // Between records there is usually just a line end.
    if (m_record_count == 0) {
        const char* next = m_next;
        if (*next == '\r')
            ++next;
        if (*next == '\n' && next[1] == ':') {
            m_next = next + 1;
            ++m_line;
            if (start_data_record_quickly(value)) {
                address = static_cast<std::uint32_t>(m_upper_address) << 16 | m_address;
                return true;
            }
        }
    }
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
