// The listeners of the event stream: each open /events connection registers
// a callback, and every completed update is told to all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class event_hub {
public:
    using listener = std::function<void(int status)>;

    // Returns the key to forget the listener by.
    std::uint64_t listen(listener callback);
    void forget(std::uint64_t key);
    // Calls every listener with the update's exit status; a listener must
    // only hand the work to its own connection, not write there and then.
    void publish(int status);

private:
    std::mutex mutex_;
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, listener> listeners_;
};
