// The connections waiting for a request, idle between two or with a head on
// its way, oldest first. When every place is taken, the one that has waited
// longest is closed for a newcomer: a flood of idle or half-sent connections
// then pushes out its own, not the clients whose requests come at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class waiting_connections {
public:
    using closer = std::function<void()>;

    // `close` must only hand the closing to the connection's own executor.
    std::uint64_t enter(closer close)
    {
        const std::lock_guard lock(mutex_);
        waiting_.emplace(next_, std::move(close));
        return next_++;
    }

    void leave(std::uint64_t key)
    {
        const std::lock_guard lock(mutex_);
        waiting_.erase(key);
    }

    // Closes the connection that has waited longest; false when none waits.
    bool close_oldest()
    {
        closer close;
        {
            const std::lock_guard lock(mutex_);
            if (waiting_.empty())
                return false;
            close = std::move(waiting_.begin()->second);
            waiting_.erase(waiting_.begin());
        }
        close();
        return true;
    }

private:
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, closer> waiting_; // by key, which grows with the time of entering
};
