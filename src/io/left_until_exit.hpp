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

// Has the kernel's return of this process's memory, which it makes when the
// last process using that memory ends, come after the process has ended
// instead of before: a process of its own shares the memory, holds no
// descriptor but those given to close_after_exit, blocks every signal, and is
// killed as the calling thread ends. Whoever waits for this process then does
// not wait for tens of megabytes to be freed page by page. To be called once
// everything is written and flushed, right before the process exits; a
// hand-off that cannot be made leaves the exit as it is. Not under
// ThreadSanitizer, which cannot follow a process that shares its memory.
void free_memory_after_exit();

// Leaves the descriptor open until the process ends, and then to the holder
// free_memory_after_exit makes, whose end is then its last close: for a
// descriptor whose last close is slow (an inotify instance's waits for a
// grace period of the kernel's, up to 20 ms on a busy machine). Closed at
// once where too many are left already.
void close_after_exit(int fd);
