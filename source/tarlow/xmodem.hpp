#pragma once

#include "comm_port.hpp"
#include "throw_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>

constexpr std::int32_t block_data_size = 128;
constexpr std::size_t block_size = 133;
constexpr std::size_t block_data_offset = 3;
// Ten errors in all, anywhere in the transfer, end it.
constexpr int error_limit = 10;
// Reads that keep failing at once while the receiver is awaited mean the device itself is gone
// (an unplugged adapter, a closed pseudo-terminal); a silent receiver gives time-outs instead.
constexpr int handshake_read_error_limit = 10;
// The largest length whose size rounded up to whole blocks still fits the 32-bit byte counts.
constexpr std::int32_t max_upload_length = INT32_MAX / block_data_size * block_data_size;

constexpr std::uint8_t soh = 0x01;
constexpr std::uint8_t eot = 0x04;
constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t nak = 0x15;
constexpr std::uint8_t crc_mode_request = 'C';
constexpr std::uint8_t block_padding = 0x20;

using xmodem_block = std::array<std::uint8_t, block_size>;

// Shows what the sender does; the console version is console_observer.
class upload_observer
{
public:
    virtual ~upload_observer() = default;

    // Byte counts: done is 128 times the blocks built so far, total the length in whole blocks.
    virtual void progress(std::int32_t done, std::int32_t total) = 0;
    virtual void message(const char* format, ...) PRINTF_FORMAT(2, 3) = 0;
};

// Sends the whole input with XMODEM-CRC (128-byte blocks) and returns once the receiver has
// acknowledged the end of transmission. The input is opened in binary and at its start.
void xmodem_upload(comm_port& port, std::istream& input, std::int32_t length, upload_observer& observer);

// The next block of the input, padded with blanks; advances block_number and sets last when the
// input holds no more bytes after this block.
xmodem_block make_block(std::istream& input, std::uint8_t& block_number, bool& last);

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR).
std::uint16_t crc16(const std::uint8_t* data, std::size_t length);
