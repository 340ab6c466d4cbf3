#include "board_pins.hpp"

#include <cmath>
#include <utility>

watched_pin::watched_pin(const char* name, std::function<void(bool)> changed)
    : IOPIN(name, 0.0, 1e5), m_changed(std::move(changed))
{
}

void watched_pin::rest_at(bool high)
{
    set_Vth(high ? 5.0 : 0.0);
    updateNode();
}

void watched_pin::setDrivenState(bool new_state)
{
    IOPIN::setDrivenState(new_state);
    m_changed(new_state);
}

led_watch::led_watch(bool active_low, tell_function tell) : m_active_low(active_low), m_tell(std::move(tell)) {}

void led_watch::level(bool high, double part_us)
{
    const bool lit = high != m_active_low;
    if (lit == m_lit)
        return;
    m_lit = lit;
    ++m_changes;
    m_tell(std::string(lit ? "led on " : "led off ") + std::to_string(static_cast<long long>(std::llround(part_us))));
}

driver_enable_watch::driver_enable_watch(bool active_low, std::uint64_t frame_cycles)
    : m_active_low(active_low), m_frame_cycles(frame_cycles)
{
}

void driver_enable_watch::level(bool high, std::uint64_t cycle)
{
    const bool on = high != m_active_low;
    if (on == m_on)
        return;
    if (on) {
        m_on = true;
        m_on_since = cycle;
        m_held_told = false;
        return;
    }
    check_held(cycle);
    m_on = false;
    // Off in the middle of a frame, or before the last one's stop bit has ended: cut.
    if (m_in_frame)
        m_frame_exposed = true;
    else if (m_counting && cycle < m_last_end && !m_last_counted_lost) {
        ++m_counts.lost;
        m_last_counted_lost = true;
    }
}

void driver_enable_watch::frame_started(std::uint64_t)
{
    m_in_frame = true;
    m_frame_exposed = !m_on;
}

void driver_enable_watch::frame_received(std::uint64_t start_cycle)
{
    m_in_frame = false;
    if (!m_counting)
        return;
    ++m_counts.frames;
    m_last_counted_lost = m_frame_exposed;
    if (m_frame_exposed)
        ++m_counts.lost;
    m_last_end = start_cycle + m_frame_cycles;
    m_held_told = false;
}

void driver_enable_watch::look(std::uint64_t cycle)
{
    if (m_on && !m_in_frame)
        check_held(cycle);
}

void driver_enable_watch::check_held(std::uint64_t cycle)
{
    const std::uint64_t since = m_last_end > m_on_since ? m_last_end : m_on_since;
    if (!m_counting || m_held_told || m_in_frame || cycle <= since || cycle - since <= m_frame_cycles)
        return;
    ++m_counts.held;
    m_held_told = true;
}
