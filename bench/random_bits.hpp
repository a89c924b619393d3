// The benchmarks' random numbers: splitmix64, small, fast, and the same on
// every platform, so a generated site or key set is the same everywhere;
// and the post dates drawn from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct random_bits {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
};

// A post's date: one of about a third of the days of ten years, so many
// posts share a date.
inline std::string site_date(random_bits& random)
{
    const std::size_t day = random.below(1200) * 3;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = 2014 + static_cast<int>(day / 365);
    int rest = static_cast<int>(day % 365);
    int month = 0;
    while (rest >= month_days[month])
        rest -= month_days[month++];
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month + 1, rest + 1);
    return text;
}
