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

// An RS-485 transceiver's driver enable on one of the part's pins, held against the frames the
// part sends on its TX pin: a frame the part started, or whose stop bit had not ended, while the
// driver was off is one a real bus would lose; the driver left on more than a frame after the
// part's last stop bit holds the bus while the host would talk. Times in instruction cycles. It
// holds the bootloader to it: from each reset until the application starts, which drives the
// pin as it sees fit.
class driver_enable_watch
{
public:
    struct counts
    {
        std::uint64_t frames = 0;   // the part sent
        std::uint64_t lost = 0;     // of them, with the driver off for some of the frame
        std::uint64_t held = 0;     // times the driver stayed on after the part's last stop bit
    };

    driver_enable_watch(bool active_low, std::uint64_t frame_cycles);

    void level(bool high, std::uint64_t cycle);
    void frame_started(std::uint64_t cycle);
    // A whole frame from its start bit; it ends frame_cycles after its start.
    void frame_received(std::uint64_t start_cycle);
    // At each look: a driver left on is counted once it has held the bus a frame too long.
    void look(std::uint64_t cycle);
    // The application runs: what it sends is its own business.
    void pause() { m_counting = false; }
    // A reset: the bootloader runs.
    void resume() { m_counting = true; }
    const counts& tally() const { return m_counts; }

private:
    void check_held(std::uint64_t cycle);

    bool m_active_low;
    std::uint64_t m_frame_cycles;
    bool m_on = false;
    std::uint64_t m_on_since = 0;
    bool m_in_frame = false;
    bool m_frame_exposed = false;   // the frame under way had the driver off at some time
    std::uint64_t m_last_end = 0;   // of the part's last frame, or when the driver came on
    bool m_last_counted_lost = true;
    bool m_held_told = false;
    bool m_counting = true;
    counts m_counts;
};
