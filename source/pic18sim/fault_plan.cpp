#include "fault_plan.hpp"

block_fault fault_plan::take(std::uint32_t block)
{
    // lower_bound gives the first of equal keys, and equal keys keep the order of insertion.
    const auto found = m_faults.lower_bound(block);
    if (found == m_faults.end() || found->first != block)
        return block_fault{};
    const block_fault fault = found->second;
    m_faults.erase(found);
    return fault;
}

bool fault_plan::take_eot_refusal()
{
    if (m_eot_refusals == 0)
        return false;
    --m_eot_refusals;
    return true;
}
