#include "xmodem_watch.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace {

constexpr std::uint8_t soh = 0x01;
constexpr std::uint8_t eot = 0x04;
constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t nak = 0x15;

// Positions in a block: SOH, number, its complement, 128 data bytes, the CRC's two bytes.
constexpr int number_position = 1;
constexpr int damaged_data_position = 3 + 64;
constexpr int crc_low_position = 132;
constexpr int last_position = 132;
// The bootloader gives a block up when its next byte is a second late: what comes after such
// a pause is no longer part of it.
constexpr double byte_gap_limit = 1.0;

std::string byte_name(std::uint8_t byte)
{
    if (byte == ack)
        return "ACK";
    if (byte == nak)
        return "NAK";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
    return text;
}

unsigned long item_number(std::istringstream& words, const std::string& item, unsigned long low, unsigned long high)
{
    std::string word;
    if (!(words >> word))
        throw std::runtime_error("wire fault \"" + item + "\" lacks a number");
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(word, &used, 0);
    }
    catch (const std::exception&) {
        used = 0;
    }
    if (used != word.size() || word[0] == '-' || value < low || value > high)
        throw std::runtime_error("wire fault \"" + item + "\": bad number " + word);
    return value;
}

} // namespace

wire_fault_plan parse_wire_faults(const std::string& text)
{
    wire_fault_plan plan;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ';');) {
        std::istringstream words(item);
        std::string kind;
        if (!(words >> kind))
            continue;
        if (kind == "hang_up_after") {
            plan.hang_up_after = static_cast<std::int64_t>(item_number(words, item, 0, UINT32_MAX));
        }
        else if (kind == "refuse_eot") {
            plan.eot_refusals = static_cast<std::uint32_t>(item_number(words, item, 0, UINT32_MAX));
        }
        else {
            wire_fault fault;
            if (kind == "nak")
                fault.kind = wire_fault_kind::nak;
            else if (kind == "corrupt")
                fault.kind = wire_fault_kind::corrupt;
            else if (kind == "reply")
                fault.kind = wire_fault_kind::reply;
            else if (kind == "silent")
                fault.kind = wire_fault_kind::silent;
            else
                throw std::runtime_error("unknown wire fault \"" + item + "\"");
            const auto block = static_cast<std::uint32_t>(item_number(words, item, 1, UINT32_MAX));
            if (fault.kind == wire_fault_kind::reply)
                fault.reply = static_cast<std::uint8_t>(item_number(words, item, 0, 255));
            plan.blocks.emplace(block, fault);
        }
        std::string extra;
        if (words >> extra)
            throw std::runtime_error("wire fault \"" + item + "\" has more than it needs");
    }
    return plan;
}

xmodem_watch::xmodem_watch(wire_fault_plan plan, std::function<void(const std::string&)> tell)
    : m_plan(std::move(plan)), m_tell(std::move(tell))
{
}

bool xmodem_watch::to_part(std::vector<std::uint8_t>& bytes, double seconds)
{
    for (std::uint8_t& byte : bytes) {
        if (!host_byte(byte, seconds))
            return false;
        ++m_passed;
    }
    return true;
}

bool xmodem_watch::host_byte(std::uint8_t& byte, double seconds)
{
    if (m_in_block && seconds - m_last_byte_seconds > byte_gap_limit)
        m_in_block = false;
    m_last_byte_seconds = seconds;
    if (m_in_block) {
        ++m_position;
        if (m_position == number_position)
            block_number_arrived(byte);
        if (m_arrival_fault && m_arrival_fault->kind == wire_fault_kind::corrupt && m_position == damaged_data_position)
            byte ^= 0x10;
        if (m_arrival_fault && m_arrival_fault->kind == wire_fault_kind::nak && m_position == crc_low_position)
            byte ^= 0x01;
        if (m_position == last_position) {
            m_in_block = false;
            m_begun = true;
            m_awaited = awaited::block_answer;
            m_answer_after = m_passed + 1;
            m_answer_fault.reset();
            if (m_arrival_fault && (m_arrival_fault->kind == wire_fault_kind::reply ||
                                    m_arrival_fault->kind == wire_fault_kind::silent))
                m_answer_fault = m_arrival_fault;
        }
        return true;
    }
    if (byte == soh) {
        if (m_plan.hang_up_after >= 0 && blocks_accepted() >= m_plan.hang_up_after) {
            fault("hanging up as block " + std::to_string(blocks_accepted() + 1) + " arrives");
            return false;
        }
        m_in_block = true;
        m_position = 0;
        m_arrival_fault.reset();
        m_awaited = awaited::nothing;
    }
    else if (byte == eot) {
        m_awaited = awaited::nothing;
        if (m_plan.eot_refusals > 0) {
            --m_plan.eot_refusals;
            // No longer an EOT, nor a block's start: the bootloader takes it for noise.
            byte ^= 0x80;
            fault("EOT damaged on its way in, left unanswered");
        }
        else {
            m_awaited = awaited::eot_answer;
            m_answer_after = m_passed + 1;
        }
    }
    return true;
}

void xmodem_watch::block_number_arrived(std::uint8_t number)
{
    // The block of the transfer nearest the last one whose number this is.
    std::int64_t index = number;
    if (m_index != 0) {
        const int delta = (number - static_cast<int>(m_index & 0xFF)) & 0xFF;
        index = delta <= 128 ? std::int64_t{m_index} + delta : std::int64_t{m_index} - (256 - delta);
        if (index < 1)
            index = number;
    }
    m_index = static_cast<std::uint32_t>(index);

    // lower_bound finds the first of equal keys, and equal keys keep the order they were given in.
    const auto found = m_plan.blocks.lower_bound(m_index);
    if (found == m_plan.blocks.end() || found->first != m_index)
        return;
    m_arrival_fault = found->second;
    m_plan.blocks.erase(found);
    const std::string block = "block " + std::to_string(m_index);
    if (m_arrival_fault->kind == wire_fault_kind::nak)
        fault(block + ": its CRC damaged on its way in");
    else if (m_arrival_fault->kind == wire_fault_kind::corrupt)
        fault(block + ": a data byte damaged on its way in");
}

std::optional<std::uint8_t> xmodem_watch::to_host(std::uint8_t byte, std::uint64_t delivered)
{
    if (m_ended || m_program_running) {
        m_said.push_back(byte);
        return byte;
    }
    // Every NAK the part sends counts, also one it sends into a block that comes too slowly for
    // it: the host reads them all.
    if (byte == nak)
        ++m_naks;
    if (m_awaited == awaited::nothing || delivered < m_answer_after)
        return byte;
    const awaited what = m_awaited;
    m_awaited = awaited::nothing;
    if (what == awaited::eot_answer) {
        m_tell("block EOT answered " + byte_name(byte));
        if (byte == ack) {
            m_ended = true;
            m_tell("ended");
        }
        return byte;
    }
    if (byte == ack && !m_accepted.insert(m_index).second)
        ++m_repeats;
    const std::string block = "block " + std::to_string(m_index);
    m_tell(block + " (number " + std::to_string(m_index & 0xFF) + ") answered " + byte_name(byte));
    if (!m_answer_fault)
        return byte;
    const wire_fault answer_fault = *m_answer_fault;
    m_answer_fault.reset();
    if (answer_fault.kind == wire_fault_kind::silent) {
        fault(block + ": its answer (" + byte_name(byte) + ") lost on its way to the host");
        return std::nullopt;
    }
    fault(block + ": its answer (" + byte_name(byte) + ") reaches the host as " + byte_name(answer_fault.reply));
    return answer_fault.reply;
}

std::vector<std::uint8_t> xmodem_watch::take_said()
{
    std::vector<std::uint8_t> said;
    said.swap(m_said);
    return said;
}

void xmodem_watch::fault(const std::string& text)
{
    ++m_faults;
    m_tell("fault " + text);
}
