#include "xmodem_receiver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr std::uint8_t soh = 0x01;
constexpr std::uint8_t eot = 0x04;
constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t nak = 0x15;
constexpr std::uint8_t crc_request = 'C';

constexpr std::uint32_t block_size = 133;
constexpr std::uint32_t data_offset = 3;
constexpr std::uint32_t data_size = 128;

constexpr int request_interval_ms = 1000;
// How long a "C" may wait unread for an uploader before it is taken back.
constexpr int fresh_request_ms = 100;
// XMODEM's limit for the gap between two bytes of one block.
constexpr int byte_timeout_ms = 1000;
// A damaged block is answered only once the line is quiet, so that the NAK is not taken as
// the answer to bytes still on their way.
constexpr int quiet_ms = 250;
// The uploader closes the line as soon as it has the ACK to its EOT; until then the ACK must
// stay on the line, as closing a pseudo-terminal discards what its other end has not read.
// XMODEM senders wait up to 10 s for a reply, so one slow to read the ACK gets that long.
constexpr int final_reply_ms = 10000;

using clock_type = std::chrono::steady_clock;

int milliseconds_since(clock_type::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

int milliseconds_until(clock_type::time_point due)
{
    // Rounded up: a wait that ends a fraction early would only spin once more.
    const auto left = due - clock_type::now();
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

std::uint16_t crc16(const std::uint8_t* data, std::uint32_t length)
{
    std::uint16_t crc = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string describe_record(const std::uint8_t* record)
{
    char text[64];
    if (record[0] == 0x01)
        std::snprintf(text, sizeof text, "program 0x%04X-0x%04X", record[1] << 8 | record[2],
                      (record[1] << 8 | record[2]) + 63);
    else
        std::snprintf(text, sizeof text, "EEPROM 0x%02X = 0x%02X", record[2], record[3]);
    return text;
}

} // namespace

xmodem_receiver::xmodem_receiver(serial_line& line, pic18_part& part, fault_plan& faults, std::ostream& log,
                                 bool verbose, int idle_limit_ms)
    : m_line(line), m_part(part), m_faults(faults), m_log(log), m_verbose(verbose), m_idle_limit_ms(idle_limit_ms)
{
}

transfer_summary xmodem_receiver::run()
{
    auto last_arrival = clock_type::now();
    // Kept to the same grid from the first request on, so that the requests come once a second
    // however long each pass of the loop takes.
    auto request_due = clock_type::now();
    auto request_sent = request_due;
    bool request_unread = false;
    for (;;) {
        int wait_ms = m_idle_limit_ms - milliseconds_since(last_arrival);
        if (wait_ms <= 0) {
            end(transfer_end::idle_limit);
            return m_summary;
        }
        bool request_now = false;
        if (!m_first_block_seen) {
            const int request_in = milliseconds_until(request_due);
            const int stale_in = fresh_request_ms - milliseconds_since(request_sent);
            if (request_in <= 0) {
                // Only once nothing is waiting: a "C" sent while the first block is on its way
                // in would reach the uploader where it expects the block's reply.
                request_now = true;
                wait_ms = 0;
            }
            else if (request_unread && stale_in <= 0) {
                // An uploader that reads an old "C" and then starts its block late in the second
                // would meet the next "C" where it expects the reply. Whoever reads a "C" thus
                // reads it fresh, with most of a second before the next.
                m_line.take_back_unread();
                request_unread = false;
                continue;
            }
            else {
                wait_ms = std::min(wait_ms, request_in);
                if (request_unread)
                    wait_ms = std::min(wait_ms, stale_in);
            }
        }
        std::uint8_t byte;
        const line_read result = m_line.read(byte, wait_ms);
        if (result == line_read::timeout) {
            if (request_now) {
                if (answer(crc_request) == step::stop)
                    return m_summary;
                const auto now = clock_type::now();
                request_sent = now;
                request_unread = true;
                request_due += std::chrono::milliseconds(request_interval_ms);
                if (request_due <= now)
                    request_due = now + std::chrono::milliseconds(request_interval_ms);
            }
            continue;
        }
        if (result == line_read::hung_up) {
            end(transfer_end::sender_gone);
            return m_summary;
        }
        if (result == line_read::interrupted) {
            end(transfer_end::interrupted);
            return m_summary;
        }
        step next = step::go_on;
        if (byte == soh)
            next = receive_block();
        else if (byte == eot)
            next = receive_eot();
        else if (m_verbose)
            m_log << "pic18sim: ignored byte 0x" << std::hex << unsigned{byte} << std::dec << " between blocks\n";
        if (next == step::stop)
            return m_summary;
        last_arrival = clock_type::now();
    }
}

xmodem_receiver::step xmodem_receiver::receive_block()
{
    const std::uint32_t accepted = m_summary.blocks_accepted;
    if (m_faults.hang_up_due(accepted)) {
        ++m_summary.faults;
        m_log << "pic18sim: fault: hanging up as block " << accepted + 1 << " arrives\n";
        m_line.hang_up();
        return end(transfer_end::hung_up);
    }
    m_first_block_seen = true;
    m_block[0] = soh;
    for (std::uint32_t i = 1; i < block_size; ++i) {
        const line_read result = m_line.read(m_block[i], byte_timeout_ms);
        if (result == line_read::hung_up)
            return end(transfer_end::sender_gone);
        if (result == line_read::interrupted)
            return end(transfer_end::interrupted);
        if (result == line_read::timeout) {
            m_log << "pic18sim: block " << accepted + 1 << ": only " << i << " of " << block_size
                  << " bytes arrived; answered NAK\n";
            return refuse_damaged_block();
        }
    }

    const std::uint8_t number = m_block[1];
    if ((number ^ m_block[2]) != 0xFF) {
        m_log << "pic18sim: block " << accepted + 1 << ": damaged block number (0x" << std::hex << unsigned{number}
              << ", complement 0x" << unsigned{m_block[2]} << std::dec << "); answered NAK\n";
        return refuse_damaged_block();
    }
    std::uint32_t index = accepted + 1;
    const bool repeat = accepted > 0 && number == (accepted & 0xFF);
    if (repeat)
        index = accepted;
    else if (number != (index & 0xFF)) {
        m_log << "pic18sim: block number " << unsigned{number} << " out of sequence, expected "
              << (index & 0xFF) << "; answered NAK\n";
        return refuse_damaged_block();
    }

    const block_fault fault = m_faults.take(index);
    if (fault.kind != fault_kind::none)
        ++m_summary.faults;
    if (fault.kind == fault_kind::corrupt) {
        m_log << "pic18sim: fault: block " << index << " damaged on its way in\n";
        m_block[data_offset + data_size / 2] ^= 0x5A;
    }
    const std::uint16_t crc = crc16(m_block + data_offset, data_size);
    if (m_block[131] != (crc >> 8) || m_block[132] != (crc & 0xFF)) {
        m_log << "pic18sim: block " << index << ": CRC error; answered NAK\n";
        return refuse_damaged_block();
    }
    if (fault.kind == fault_kind::nak) {
        m_log << "pic18sim: fault: block " << index << " refused with NAK\n";
        return answer(nak);
    }

    if (repeat) {
        ++m_summary.repeats;
        m_log << "pic18sim: block " << index << " again: acknowledged, not programmed twice\n";
    }
    else {
        const record_result result = m_part.apply_record(m_block + data_offset);
        if (!result.applied) {
            m_log << "pic18sim: block " << index << ": record refused, " << result.refusal << "; answered NAK\n";
            return answer(nak);
        }
        ++m_summary.blocks_accepted;
        if (m_verbose)
            m_log << "pic18sim: block " << index << ": " << describe_record(m_block + data_offset) << '\n';
    }

    if (fault.kind == fault_kind::silent) {
        m_log << "pic18sim: fault: block " << index << " left unanswered\n";
        return step::go_on;
    }
    if (fault.kind == fault_kind::reply) {
        m_log << "pic18sim: fault: block " << index << " answered 0x" << std::hex << unsigned{fault.reply} << std::dec
              << " in place of ACK\n";
        return answer(fault.reply);
    }
    return answer(ack);
}

xmodem_receiver::step xmodem_receiver::receive_eot()
{
    if (m_faults.take_eot_refusal()) {
        ++m_summary.faults;
        m_log << "pic18sim: fault: EOT refused with NAK\n";
        return answer(nak);
    }
    if (answer(ack) == step::stop)
        return step::stop;
    if (m_verbose)
        m_log << "pic18sim: EOT acknowledged\n";
    m_line.wait_until_delivered(final_reply_ms);
    return end(transfer_end::completed);
}

xmodem_receiver::step xmodem_receiver::refuse_damaged_block()
{
    // What follows a damaged block may be the rest of it (a byte was inserted, or the count
    // is off): read as commands, such bytes could pass for an EOT or a block's start.
    std::uint8_t ignored;
    for (;;) {
        const line_read result = m_line.read(ignored, quiet_ms);
        if (result == line_read::timeout)
            break;
        if (result == line_read::hung_up)
            return end(transfer_end::sender_gone);
        if (result == line_read::interrupted)
            return end(transfer_end::interrupted);
    }
    return answer(nak);
}

xmodem_receiver::step xmodem_receiver::answer(std::uint8_t reply)
{
    if (reply == nak)
        ++m_summary.naks;
    switch (m_line.write(&reply, 1)) {
    case line_write::sent: return step::go_on;
    case line_write::hung_up: return end(transfer_end::sender_gone);
    case line_write::interrupted: return end(transfer_end::interrupted);
    }
    return end(transfer_end::sender_gone);
}

xmodem_receiver::step xmodem_receiver::end(transfer_end how)
{
    m_summary.end = how;
    return step::stop;
}
