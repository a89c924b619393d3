// What a process that ends right after a run leaves for the system to take
// back with the rest of it: freeing a large structure piece by piece can take
// longer than the work that built it. The values stay reachable from here,
// so leak checkers see no leak.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

template <class Value>
void keep_until_exit(Value&& value)
{
    static auto* const kept = new std::vector<std::decay_t<Value>>();
    kept->push_back(std::forward<Value>(value));
}
