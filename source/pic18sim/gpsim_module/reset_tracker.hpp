#pragma once

#include <cstdint>

// What has happened on the board since the part's last reset (or its start): the bridge tells
// the first byte the part sends after each and when the application first runs.
class reset_tracker
{
public:
    // The reset a host makes as it opens the line comes no sooner than this (seconds of the
    // part's time) after the reset before: one within the power-up would be taken for part of
    // it (POR still clear), as a board's power-up timer would absorb it. Until it comes, what
    // the part sends does not reach the host: MCLR is on its way down.
    static constexpr double open_reset_hold_off = 0.002;
    // The bootloader lives below this and never calls into the application.
    static constexpr unsigned application_start = 0x200;

    void restart(std::uint64_t cycle);
    std::uint64_t cycle() const { return m_cycle; }

    // True for the first byte the part sends after the reset only.
    bool first_byte();
    // True at the first look that finds the program counter (a byte address) in the
    // application after the reset.
    bool application_started(unsigned program_counter);

    void host_spoke() { m_host_spoke = true; }
    bool host_has_spoken() const { return m_host_spoke; }

    // The adapter's DTR, asserted as the host opens the line, pulls MCLR low through the
    // auto-reset circuit's capacitor: the reset comes once the hold-off has passed.
    void host_opened() { m_open_reset_pending = true; }
    bool open_reset_pending() const { return m_open_reset_pending; }
    // True once, when the pending reset is to be made.
    bool open_reset_due(double seconds_since_reset);

private:
    std::uint64_t m_cycle = 0;
    bool m_awaiting_first_byte = false;
    bool m_awaiting_application = false;
    bool m_host_spoke = false;
    bool m_open_reset_pending = false;
};
