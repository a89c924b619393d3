// The cap on searches running at once: a search is CPU-bound, so more of them
// than processors only makes each slower; the ones beyond are turned away.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

class search_gate {
public:
    explicit search_gate(std::size_t cap) : cap_(cap) {}

    // True when a place was taken; give it back with leave().
    bool try_enter()
    {
        if (running_.fetch_add(1) < cap_)
            return true;
        running_.fetch_sub(1);
        return false;
    }
    void leave() { running_.fetch_sub(1); }
    std::size_t cap() const { return cap_; }
    std::size_t running() const { return std::max<std::size_t>(1, running_.load()); }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> running_{0};
};

