#pragma once

#include <gpsim/stimuli.h>

#include <cstdint>
#include <functional>
#include <string>

// The bridge's end of one of the board's other wires from the part: an input that a resistor
// pulls to the level that leaves what the wire drives off, as on the board, while the part's pin
// is an input.
class watched_pin : public IOPIN
{
public:
    watched_pin(const char* name, std::function<void(bool)> changed);
    // The level the pin rests at while nothing drives it.
    void rest_at(bool high);
    void setDrivenState(bool new_state) override;

private:
    std::function<void(bool)> m_changed;
};

// An LED on one of the part's pins: lit while the pin drives the level that lights it. Each change
// is told ("led on US" or "led off US", the part's microseconds since it started) and counted.
class led_watch
{
public:
    using tell_function = std::function<void(const std::string&)>;

    led_watch(bool active_low, tell_function tell);

    // The pin's level; part_us: the part's time.
    void level(bool high, double part_us);
    bool lit() const { return m_lit; }
    std::uint64_t changes() const { return m_changes; }

private:
    bool m_active_low;
    tell_function m_tell;
    bool m_lit = false;
    std::uint64_t m_changes = 0;
};
