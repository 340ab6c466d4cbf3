#pragma once

#include <chrono>
#include <functional>

// Keeps the part's time from running ahead of the wall clock while the board runs in real time.
class wall_clock_pacer
{
public:
    // After gpsim fell behind, the part's time catches up this much at most (seconds).
    static constexpr double catch_up_limit = 0.001;
    // Waits up to the time given for what the host or the runner sends; false once the part
    // is to stop.
    using wait_function = std::function<bool(std::chrono::microseconds)>;

    // The part's time 0 is now.
    void start();
    // At each look: part_seconds is the part's time since its start.
    void follow(bool real_time, double part_seconds, const wait_function& wait);
    // Seconds the part's time stood still because gpsim fell behind.
    double lag() const { return m_lag; }
    // Host seconds since the part's time 0.
    double host_seconds() const;

private:
    void pace(double part_seconds, const wait_function& wait);

    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_anchor; // moves on when gpsim falls behind
    double m_lag = 0;
    bool m_was_real_time = false;
};
