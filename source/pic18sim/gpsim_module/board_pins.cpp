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
