// What the process is given to run with: numbers set in its environment and
// the processors it may run on.
#pragma once

#include <cstddef>
#include <optional>

// The value of the environment variable `name` when it is a decimal number
// from 1 up and nothing else; no value when it is unset or anything else.
std::optional<std::size_t> positive_number_from_environment(const char* name);

// The processors the process may run on: its CPU affinity, so taskset and
// container limits are honoured; at least 1.
std::size_t processor_count();
