#include "reset_tracker.hpp"

void reset_tracker::restart(std::uint64_t cycle)
{
    m_cycle = cycle;
    m_awaiting_first_byte = true;
    m_awaiting_application = true;
    m_host_spoke = false;
}

bool reset_tracker::first_byte()
{
    const bool first = m_awaiting_first_byte;
    m_awaiting_first_byte = false;
    return first;
}

bool reset_tracker::application_started(unsigned program_counter)
{
    if (!m_awaiting_application || program_counter < application_start)
        return false;
    m_awaiting_application = false;
    return true;
}

bool reset_tracker::open_reset_due(double seconds_since_reset)
{
    if (!m_open_reset_pending || seconds_since_reset < open_reset_hold_off)
        return false;
    m_open_reset_pending = false;
    return true;
}
