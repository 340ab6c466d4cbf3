#pragma once

#include <cstdint>
#include <map>

enum class fault_kind
{
    none,
    nak,     // refuse the block with NAK
    reply,   // accept the block, but answer a given byte in place of ACK
    silent,  // accept the block, but send no answer at all
    corrupt, // damage the block on its way in, so that its CRC fails
};

struct block_fault
{
    fault_kind kind = fault_kind::none;
    std::uint8_t reply = 0;
};

// Faults to inject, by the block of the transfer they hit (counted from 1, without the 8-bit
// wrap of XMODEM block numbers). Each arrival of a block takes that block's next fault in the
// order given, so listing a fault twice hits the block's first two arrivals.
class fault_plan
{
public:
    void add(std::uint32_t block, block_fault fault) { m_faults.emplace(block, fault); }
    block_fault take(std::uint32_t block);

    // The line is closed when a block arrives after this many blocks were accepted.
    void hang_up_after(std::uint32_t blocks) { m_hang_up_after = static_cast<std::int64_t>(blocks); }
    bool hang_up_due(std::uint32_t accepted) const { return m_hang_up_after == static_cast<std::int64_t>(accepted); }

    void refuse_eot(std::uint32_t times) { m_eot_refusals = times; }
    bool take_eot_refusal();

private:
    std::multimap<std::uint32_t, block_fault> m_faults;
    std::int64_t m_hang_up_after = -1;
    std::uint32_t m_eot_refusals = 0;
};
