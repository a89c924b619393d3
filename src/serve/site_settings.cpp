// Limits read from the environment, each falling back to its default when
// unset or not a positive number.
#include "serve/site_settings.hpp"

#include "io/environment.hpp"

std::size_t search_cap_from_environment()
{
    return positive_number_from_environment("MDINDEX_SERVE_SEARCHES").value_or(processor_count());
}

std::chrono::seconds idle_timeout_from_environment()
{
    return std::chrono::seconds(positive_number_from_environment("MDINDEX_SERVE_IDLE").value_or(15));
}

search_budget search_budget_from_environment()
{
    search_budget budget;
    budget.processor_time = std::chrono::milliseconds(
        positive_number_from_environment("MDINDEX_SERVE_SEARCH_MS")
            .value_or(static_cast<std::size_t>(budget.processor_time.count())));
    budget.megabytes = positive_number_from_environment("MDINDEX_SERVE_SEARCH_MB").value_or(budget.megabytes);
    return budget;
}
