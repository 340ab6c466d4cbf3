#pragma once

#include "hex_reader.hpp"

#include <cstdint>
#include <istream>

// Pulls addressed bytes out of Intel HEX text (record types 00, 01 and 04) without ever holding
// a whole record. Every malformed input ends in a cex naming the line; nothing is trusted.
class intel_hex_reader final : public hex_reader
{
public:
    explicit intel_hex_reader(std::istream& is);

    intel_hex_reader(const intel_hex_reader&) = delete;
    intel_hex_reader& operator=(const intel_hex_reader&) = delete;

    bool read_word(std::uint32_t& address, std::uint16_t& value) override;
    bool read_byte(std::uint32_t& address, std::uint8_t& value) override;

private:
    bool next_byte_quickly(std::uint8_t& value);
    bool next_byte(std::uint16_t& low_address, std::uint8_t& value);
    bool read_byte_in_general(std::uint32_t& address, std::uint8_t& value);
    bool next_byte_in_general(std::uint16_t& low_address, std::uint8_t& value);
    bool start_record();
    bool start_data_record_quickly(std::uint8_t& value);
    std::uint8_t read_hex_byte();
    std::uint16_t read_hex_word();
    unsigned long read_field(int width);
    void read_checksum();
    void skip_white_space();
    int peek_char();
    bool refill();
    [[noreturn]] void unexpected_end() const;
    [[noreturn]] void bad_checksum() const;

    std::uint16_t m_address = 0;
    std::uint16_t m_upper_address = 0;
    std::uint8_t m_record_count = 0;
    std::istream& m_is;

    // Sum of the current record's bytes so far, for the checksum.
    std::uint8_t m_sum = 0;
    // Set once a field ran past the end of the input or a read failed.
    bool m_failed = false;
    std::uint32_t m_line = 1;
    std::uint32_t m_record_line = 1;

    // The input is read in large pieces: a character costs a pointer compare, not a stream call.
    static constexpr std::size_t buffer_size = 32768;
    static constexpr std::size_t sentinel_size = 4;
    const char* m_next = m_buffer;
    const char* m_end = m_buffer;
    char m_buffer[buffer_size + sentinel_size];
};
