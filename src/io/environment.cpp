// Reads the environment's numbers with from_chars (no locale, no sign, no
// white space) and the affinity mask with sched_getaffinity.
#include "io/environment.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>

std::optional<std::size_t> positive_number_from_environment(const char* name)
{
    const char* text = std::getenv(name);
    if (text == nullptr)
        return std::nullopt;
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value == 0)
        return std::nullopt;
    return value;
}

std::size_t processor_count()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}
