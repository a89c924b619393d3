// A process's memory budget: the data limit (heap, anonymous mappings,
// thread stacks) lowered to a given size, so a run that would grow without
// bound meets an allocation failure it reports instead.
#pragma once

#include "io/sanitizers.hpp"

#include <cstddef>

// Whether AddressSanitizer or ThreadSanitizer is built in: their shadow memory
// counts as data, so no data limit is set under them.
inline constexpr bool built_with_shadow_memory = built_with_address_sanitizer || built_with_thread_sanitizer;

// The machine's physical memory in bytes, or 0 when it cannot be told.
std::size_t physical_memory_bytes();

// Lowers the process's data limit to `bytes` (never raises it). Under
// AddressSanitizer or ThreadSanitizer, whose shadow memory counts as data,
// it does nothing. False when the limit could not be set.
bool limit_data_memory(std::size_t bytes);
