/*
 * Runs the sending side of a stop-and-wait transfer. xmodem_upload waits for the receiver's
 * request, sends one block at a time until each is acknowledged, then repeats the end byte until
 * that is acknowledged too. make_block reads and frames the next piece of the input with a
 * checksum from crc16, and it is called only after an ACK, so a resend uses the bytes already
 * built. Reads that fail during the handshake have their own counter; later errors share another.
 */
#include "xmodem.hpp"

#include <cassert>
#include <cstring>

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        // The byte enters at the top of a 16-bit register. Bits shifted beyond it are harmless,
        // since only bit 15 is tested and the cast drops the rest: byte 1 becomes 0x8000 after
        // seven shifts and 0x1021 after the eighth.
        unsigned crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
        table[byte] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crc_table = make_crc_table();

bool at_end(std::istream& input)
{
    // Reading a full block does not set eof, so with a 256-byte file only the peek after the
    // second block finds the end.
    return input.eof() || input.peek() == std::istream::traits_type::eof();
}

void count_error(int& errors)
{
    if (++errors >= error_limit)
        throw_error("Error: Too many errors aborting.");
}

void wait_for_handshake(comm_port& port, upload_observer& observer)
{
    int failed_reads_in_a_row = 0;
    for (;;) {
        observer.message("Waiting for handshake (C) from receiver...");
        std::uint8_t byte = 0;
        const read_result result = port.read(byte);
        if (result == read_ok && byte == crc_mode_request)
            return;
        // Time-outs and stray bytes reset the count, so a silent receiver is awaited without
        // limit.
        if (result != read_error) {
            failed_reads_in_a_row = 0;
        }
        else if (++failed_reads_in_a_row == handshake_read_error_limit) {
            throw_error("Error: The serial device is gone: reading from it failed %d times in a row "
                        "while waiting for handshake (C) from receiver.",
                        handshake_read_error_limit);
        }
    }
}

void warn_about_reply(upload_observer& observer, read_result result, std::uint8_t reply)
{
    switch (result) {
    case read_ok:
        if (reply == nak) {
            observer.message("Warning: Negative reply (NAK) from receiver.");
        }
        else {
            // The byte is shown as a signed char widened to 32 bits: 0xFF reads ffffffff.
            const std::int32_t widened = static_cast<std::int8_t>(reply);
            observer.message("Warning: Unexpected reply from receiver: 0x%x", static_cast<std::uint32_t>(widened));
        }
        break;
    case read_timeout:
        observer.message("Warning: Timeout while waiting for response from receiver.");
        break;
    case read_error:
        observer.message("Warning: Comm error while waiting for response from receiver.");
        break;
    }
}

} // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t length)
{
    std::uint16_t crc = 0;
    // The high byte of crc and the data byte are both below 256, so the index stays inside the
    // table.
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ crc_table[(crc >> 8) ^ data[i]]);
    return crc;
}

xmodem_block make_block(std::istream& input, std::uint8_t& block_number, bool& last)
{
    xmodem_block block;
    std::uint8_t* const data = block.data() + block_data_offset;
    // Filled before the read, so a short last block is already padded: 130 bytes of input leave 2
    // data bytes and 126 blanks in the second block.
    std::memset(data, block_padding, block_data_size);
    input.read(reinterpret_cast<char*>(data), block_data_size);
    assert(input.gcount() != 0);
    last = at_end(input);

    block[0] = soh;
    block[1] = block_number;
    block[2] = static_cast<std::uint8_t>(~block_number);
    // Wraps from 255 to 0, so block 256 of a long file carries number 0.
    ++block_number;

    const std::uint16_t crc = crc16(data, block_data_size);
    // High byte first, at offsets 131 and 132.
    block[block_data_offset + block_data_size] = static_cast<std::uint8_t>(crc >> 8);
    block[block_data_offset + block_data_size + 1] = static_cast<std::uint8_t>(crc);
    return block;
}

void xmodem_upload(comm_port& port, std::istream& input, std::int32_t length, upload_observer& observer)
{
    if (at_end(input))
        throw_error("Error: Input file is empty.");
    assert(length <= max_upload_length);

    std::int32_t total = length;
    if (length % block_data_size != 0) {
        observer.message("Warning: Input file length is not a multiple of 128.");
        // 300 bytes become (2 + 1) * 128 = 384. The length limit is itself a multiple of 128, so
        // rounding up cannot overflow.
        total = (length / block_data_size + 1) * block_data_size;
    }

    wait_for_handshake(port, observer);

    int errors = 0;
    std::uint8_t block_number = 1;
    bool last = false;
    bool new_block_needed = true;
    std::int32_t done = 0;
    xmodem_block block;
    for (;;) {
        if (new_block_needed) {
            block = make_block(input, block_number, last);
            // Counted when built, not when acknowledged, so a resend shows the same progress.
            done += block_data_size;
            new_block_needed = false;
        }
        observer.progress(done, total);

        // A late "C" or a stray byte must never be taken as the reply to this block.
        port.purge_input();
        port.write(block.data(), block_size);
        std::uint8_t reply = 0;
        const read_result result = port.read(reply);
        if (result == read_ok && reply == ack) {
            if (last)
                break;
            new_block_needed = true;
            continue;
        }
        // The warning comes first, so that the cause of the last error is shown before count_error
        // throws.
        warn_about_reply(observer, result, reply);
        count_error(errors);
    }

    for (;;) {
        observer.message("Sending end of transmission character (EOT) to receiver.");
        port.purge_input();
        port.write(&eot, 1);
        std::uint8_t reply = 0;
        if (port.read(reply) == read_ok && reply == ack)
            break;
        observer.message("Warning: Timeout or negative reply received for EOT.");
        count_error(errors);
    }
    observer.message("Upload was successful.");
}
