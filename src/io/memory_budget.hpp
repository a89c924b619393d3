// A process's memory budget: the data limit (heap, anonymous mappings,
// thread stacks) lowered to a given size, so a run that would grow without
// bound meets an allocation failure it reports instead.
#pragma once

#include <cstddef>

// The machine's physical memory in bytes, or 0 when it cannot be told.
std::size_t physical_memory_bytes();

// Lowers the process's data limit to `bytes` (never raises it). Under
// AddressSanitizer or ThreadSanitizer, whose shadow memory counts as data,
// it does nothing. False when the limit could not be set.
bool limit_data_memory(std::size_t bytes);
