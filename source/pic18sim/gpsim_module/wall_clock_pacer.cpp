#include "wall_clock_pacer.hpp"

#include <cmath>
#include <cstdint>

namespace {

std::chrono::steady_clock::duration duration_of(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

void wall_clock_pacer::start()
{
    m_start = std::chrono::steady_clock::now();
    m_anchor = m_start;
}

void wall_clock_pacer::follow(bool real_time, double part_seconds, const wait_function& wait)
{
    // From running free to real time: the part's clock starts from the wall clock's now.
    if (real_time && !m_was_real_time)
        m_anchor = std::chrono::steady_clock::now() - duration_of(part_seconds);
    m_was_real_time = real_time;
    if (real_time)
        pace(part_seconds, wait);
}

void wall_clock_pacer::pace(double part_seconds, const wait_function& wait)
{
    for (;;) {
        const double since_anchor = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_anchor).count();
        const double ahead = part_seconds - since_anchor;
        if (ahead < -catch_up_limit) {
            // gpsim fell behind (the host was busy elsewhere). Catching all of it up would run
            // the part's clock faster than real time and end its time-outs early: beyond a
            // little (a wait that woke late), its time stands still instead, as if frozen.
            const double forgiven = -ahead - catch_up_limit;
            m_anchor += duration_of(forgiven);
            m_lag += forgiven;
            return;
        }
        if (ahead <= 0)
            return;
        if (!wait(std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(ahead * 1e6)))))
            return;
    }
}

double wall_clock_pacer::host_seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}
