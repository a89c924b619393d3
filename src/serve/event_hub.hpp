// The listeners of the event stream: each open /events connection registers
// a callback, and every event (a completed update, a changed file) is told
// to all of them as the text the stream sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class event_hub {
public:
    using listener = std::function<void(const std::string& text)>;

    // Returns the key to forget the listener by.
    std::uint64_t listen(listener callback);
    void forget(std::uint64_t key);
    // Calls every listener with the event's text; a listener must only hand
    // the work to its own connection, not write there and then.
    void publish(const std::string& text);

private:
    std::mutex mutex_;
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, listener> listeners_;
};
