#include "writers/text_numbers.hpp"

#include <chrono>
#include <random>

std::uint64_t text_numbers_detail::hash_seed()
{
    try {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception&) {
        // No source of randomness: the clock still differs from run to run.
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}
