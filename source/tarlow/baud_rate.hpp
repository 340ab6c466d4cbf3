#pragma once

#include <climits>
#include <cstdlib>

// Leading decimal digits as the C library reads them (no number gives 0); a value beyond int
// is held at the end of the range, which every device refuses, instead of wrapping round.
inline int baud_rate_from(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}
