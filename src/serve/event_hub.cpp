// The event stream's listener list, shared by the update thread that
// publishes and the connection threads that come and go.
#include "serve/event_hub.hpp"

#include <vector>

std::uint64_t event_hub::listen(listener callback)
{
    std::lock_guard lock(mutex_);
    listeners_.emplace(++next_key_, std::move(callback));
    return next_key_;
}

void event_hub::forget(std::uint64_t key)
{
    std::lock_guard lock(mutex_);
    listeners_.erase(key);
}

void event_hub::publish(const std::string& text)
{
    // Called outside the lock, so a listener that forgets itself does not deadlock.
    std::vector<listener> copies;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, callback] : listeners_)
            copies.push_back(callback);
    }
    for (const listener& callback : copies)
        callback(text);
}
