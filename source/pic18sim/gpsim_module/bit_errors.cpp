#include "bit_errors.hpp"

#include <algorithm>

bit_error_source::bit_error_source(const bit_error_settings& settings)
    : m_enabled(settings.bit_error_rate > 0.0 || (settings.burst_rate > 0.0 && settings.burst_length > 0)),
      m_burst_length(settings.burst_length), m_random(settings.seed),
      m_single(std::clamp(settings.bit_error_rate, 0.0, 1.0)), m_burst_start(std::clamp(settings.burst_rate, 0.0, 1.0))
{
}

bool bit_error_source::flip_next()
{
    ++m_counts.bits_seen;
    if (!m_enabled)
        return false;
    // Both draws are made for every bit, so that one kind of error does not shift the other's
    // sequence: a run with bursts added keeps the single flips it had without them.
    const bool single = m_single(m_random);
    const bool burst_starts = m_burst_start(m_random);
    if (m_burst_left == 0 && burst_starts && m_burst_length > 0) {
        m_burst_left = m_burst_length;
        ++m_counts.bursts;
    }
    bool flip = single;
    if (m_burst_left > 0) {
        --m_burst_left;
        flip = true;
    }
    if (flip)
        ++m_counts.bits_flipped;
    return flip;
}
