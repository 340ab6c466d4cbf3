#pragma once

#include "comm_port.hpp"
#include "throw_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>

// SOH, block number, its complement, 128 data bytes, CRC high byte, CRC low byte.
using xmodem_block = std::array<std::uint8_t, 133>;

// The largest length whose size rounded up to whole blocks still fits the 32-bit byte counts.
constexpr std::int32_t max_upload_length = INT32_MAX / 128 * 128;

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
