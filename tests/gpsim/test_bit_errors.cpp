#include "bit_errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<bool> flips(bit_error_source& source, std::size_t bits)
{
    std::vector<bool> result(bits);
    for (std::size_t i = 0; i < bits; ++i)
        result[i] = source.flip_next();
    return result;
}

// Within five standard deviations of a binomial count: wrong by chance once in millions of runs.
void expect_near_binomial(std::uint64_t count, std::uint64_t trials, double p)
{
    const double mean = static_cast<double>(trials) * p;
    const double spread = 5 * std::sqrt(mean * (1 - p));
    EXPECT_GT(static_cast<double>(count), mean - spread);
    EXPECT_LT(static_cast<double>(count), mean + spread);
}

TEST(bit_error_source, zero_rates_never_flip)
{
    bit_error_source source(bit_error_settings{0.0, 0.0, 8, 7});
    EXPECT_FALSE(source.enabled());
    for (bool flipped : flips(source, 100000))
        ASSERT_FALSE(flipped);
    EXPECT_EQ(source.counts().bits_seen, 100000u);
    EXPECT_EQ(source.counts().bits_flipped, 0u);
    EXPECT_EQ(source.counts().bursts, 0u);
}

TEST(bit_error_source, single_flips_come_at_the_set_rate)
{
    bit_error_source source(bit_error_settings{0.01, 0.0, 8, 3});
    const auto pattern = flips(source, 200000);
    std::uint64_t flipped = 0;
    for (bool f : pattern)
        flipped += f ? 1 : 0;
    EXPECT_EQ(source.counts().bits_flipped, flipped);
    expect_near_binomial(flipped, 200000, 0.01);
}

TEST(bit_error_source, the_seed_decides_the_pattern)
{
    bit_error_source first(bit_error_settings{0.02, 0.001, 5, 42});
    bit_error_source again(bit_error_settings{0.02, 0.001, 5, 42});
    bit_error_source other(bit_error_settings{0.02, 0.001, 5, 43});
    const auto pattern = flips(first, 50000);
    EXPECT_EQ(pattern, flips(again, 50000));
    EXPECT_NE(pattern, flips(other, 50000));
}

TEST(bit_error_source, a_burst_inverts_its_length_in_a_row)
{
    const unsigned length = 8;
    bit_error_source source(bit_error_settings{0.0, 0.0005, length, 11});
    const auto pattern = flips(source, 400000);
    ASSERT_GT(source.counts().bursts, 0u);
    EXPECT_EQ(source.counts().bits_flipped, source.counts().bursts * length);
    // Runs of inverted bits are whole bursts; two can follow each other without a gap.
    std::size_t run = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i]) {
            ++run;
            continue;
        }
        ASSERT_EQ(run % length, 0u) << "a run of " << run << " inverted bits ends at bit " << i;
        run = 0;
    }
    // A burst starts only at a bit outside a burst, a little less often than the rate says.
    expect_near_binomial(source.counts().bursts, 400000 - source.counts().bits_flipped, 0.0005);
}

TEST(bit_error_source, adding_bursts_keeps_the_single_flips)
{
    bit_error_source singles(bit_error_settings{0.01, 0.0, 8, 5});
    bit_error_source both(bit_error_settings{0.01, 0.001, 8, 5});
    const auto without = flips(singles, 100000);
    const auto with = flips(both, 100000);
    for (std::size_t i = 0; i < without.size(); ++i) {
        if (without[i]) {
            ASSERT_TRUE(with[i]) << "bit " << i;
        }
    }
    EXPECT_GT(both.counts().bits_flipped, singles.counts().bits_flipped);
}

} // namespace
