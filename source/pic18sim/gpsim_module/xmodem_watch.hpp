#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

enum class wire_fault_kind
{
    nak,     // the block's CRC damaged on its way in: the bootloader refuses it
    corrupt, // one of its data bytes damaged on its way in: refused too
    reply,   // the bootloader's answer reaches the host as another byte
    silent,  // the bootloader's answer is lost
};

struct wire_fault
{
    wire_fault_kind kind = wire_fault_kind::nak;
    std::uint8_t reply = 0;
};

// Faults to make on the wire, by the block of the transfer they hit (counted from 1, without
// the 8-bit wrap of XMODEM block numbers): each arrival of a block takes its next fault in the
// order given.
struct wire_fault_plan
{
    std::multimap<std::uint32_t, wire_fault> blocks;
    std::int64_t hang_up_after = -1; // hang up when a block arrives after this many were accepted
    std::uint32_t eot_refusals = 0;  // the first EOTs damaged on their way in
};

// The plan from its text, items separated by ";": "nak 2; corrupt 1; reply 3 21; silent 2;
// hang_up_after 3; refuse_eot 2". Throws std::runtime_error naming a bad item.
wire_fault_plan parse_wire_faults(const std::string& text);

// Follows the XMODEM-CRC transfer on the wire between the host and the part from the host's
// bytes (SOH and 132 more make a block, an EOT between blocks ends the transfer) and the part's
// first byte after each of them (its answer), and makes the plan's faults there. Tells what it
// sees through `tell` as lines for the runner: "fault TEXT" for each fault made, "block TEXT"
// for each answer, "ended" once the EOT is acknowledged.
class xmodem_watch
{
public:
    xmodem_watch(wire_fault_plan plan, std::function<void(const std::string&)> tell);

    // The host's bytes on their way to the part, `seconds` the part's time: damaged in place
    // where a fault asks for it. False when the line is to be hung up instead: none of them
    // may reach the part.
    bool to_part(std::vector<std::uint8_t>& bytes, double seconds);
    // A byte the part began to send once `delivered` of the bytes to_part passed had reached
    // it: the byte the host is to get, or nothing.
    std::optional<std::uint8_t> to_host(std::uint8_t byte, std::uint64_t delivered);

    // A whole block has arrived: the transfer is under way.
    bool begun() const { return m_begun; }
    bool ended() const { return m_ended; }
    // The application runs with no transfer before it (the bootloader's window passed): what
    // the part sends from now on is the program's, as after the EOT's ACK.
    void program_runs() { m_program_running = true; }
    // What the part sent after the EOT's ACK (or program_runs) and take_said has not returned yet.
    std::vector<std::uint8_t> take_said();

    std::uint32_t blocks_accepted() const { return static_cast<std::uint32_t>(m_accepted.size()); }
    std::uint32_t naks() const { return m_naks; }
    std::uint32_t repeats() const { return m_repeats; }
    std::uint32_t faults() const { return m_faults; }

private:
    enum class awaited { nothing, block_answer, eot_answer };

    bool host_byte(std::uint8_t& byte, double seconds);
    void block_number_arrived(std::uint8_t number);
    void fault(const std::string& text);

    wire_fault_plan m_plan;
    std::function<void(const std::string&)> m_tell;
    bool m_in_block = false;
    int m_position = 0;               // of the byte in the block, SOH at 0
    double m_last_byte_seconds = 0;
    std::uint32_t m_index = 0;        // the block of the transfer arriving or last arrived
    std::optional<wire_fault> m_arrival_fault;
    std::uint64_t m_passed = 0;       // bytes passed on to the part
    awaited m_awaited = awaited::nothing;
    std::uint64_t m_answer_after = 0; // the answer starts once this many bytes reached the part
    std::optional<wire_fault> m_answer_fault;
    bool m_begun = false;
    bool m_ended = false;
    bool m_program_running = false;
    std::vector<std::uint8_t> m_said;
    std::set<std::uint32_t> m_accepted;
    std::uint32_t m_naks = 0;
    std::uint32_t m_repeats = 0;
    std::uint32_t m_faults = 0;
};
