// Limits read from the environment, each falling back to its default when
// unset or not a positive number.
#include "serve/site_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::size_t positive_number_from(const char* variable, std::size_t fallback)
{
    const char* text = std::getenv(variable);
    if (text == nullptr)
        return fallback;
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    return error == std::errc() && stop == end && value > 0 ? value : fallback;
}

} // namespace

std::size_t search_cap_from_environment()
{
    const std::size_t processors = std::thread::hardware_concurrency();
    return positive_number_from("MDINDEX_SERVE_SEARCHES", processors > 0 ? processors : 1);
}

std::chrono::seconds idle_timeout_from_environment()
{
    return std::chrono::seconds(positive_number_from("MDINDEX_SERVE_IDLE", 15));
}

search_budget search_budget_from_environment()
{
    search_budget budget;
    budget.processor_time = std::chrono::milliseconds(
        positive_number_from("MDINDEX_SERVE_SEARCH_MS", static_cast<std::size_t>(budget.processor_time.count())));
    budget.megabytes = positive_number_from("MDINDEX_SERVE_SEARCH_MB", budget.megabytes);
    return budget;
}
