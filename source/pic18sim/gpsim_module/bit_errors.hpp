#pragma once

#include <cstdint>
#include <random>

struct bit_error_settings
{
    double bit_error_rate = 0.0; // each bit flipped on its own with this probability
    double burst_rate = 0.0;     // probability that a burst starts at a bit
    unsigned burst_length = 8;   // a burst inverts this many bits in a row
    std::uint64_t seed = 1;
};

struct bit_error_counts
{
    std::uint64_t bits_seen = 0;
    std::uint64_t bits_flipped = 0;
    std::uint64_t bursts = 0;
};

// Decides for one direction of the line which of its start, data and stop bits arrive inverted.
// The same settings give the same decisions for the same sequence of bits.
class bit_error_source
{
public:
    explicit bit_error_source(const bit_error_settings& settings);

    bool enabled() const { return m_enabled; }
    // Call once per bit on the wire, in order; true when this bit is to be inverted.
    bool flip_next();
    const bit_error_counts& counts() const { return m_counts; }

private:
    bool m_enabled;
    unsigned m_burst_length;
    std::mt19937_64 m_random;
    std::bernoulli_distribution m_single;
    std::bernoulli_distribution m_burst_start;
    unsigned m_burst_left = 0;
    bit_error_counts m_counts;
};
