// Storage a thread keeps for itself from one call to the next (a read buffer,
// a cache). A thread_local object with a destructor makes glibc register that
// destructor for each thread, which allocates; when memory has run out glibc
// ends the process ("failed to register TLS destructor") instead of letting
// the run report it. Here the thread keeps a plain pointer, and each object
// lives until the process ends, reachable from a list, so no leak is seen.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

// The calling thread's T for the use `Use` names (a tag type of the caller's,
// so two uses of one type keep apart). Throws std::bad_alloc when there is
// no memory for it; the object stays for the thread's next calls.
template <class T, class Use>
T& per_thread()
{
    thread_local T* mine = nullptr;
    if (mine == nullptr) {
        static std::mutex lock;
        static auto* const kept = new std::vector<std::unique_ptr<T>>();
        auto made = std::make_unique<T>();
        const std::lock_guard guard(lock);
        kept->push_back(std::move(made));
        mine = kept->back().get();
    }
    return *mine;
}
