// The server's update of the index, run in its own process: the catalogue
// of the last run is kept, and the watcher's changes say which posts must be
// read again; every other header comes from the kept catalogue. The index
// files are written as `mdindex update` writes them, only those whose bytes
// change. In doubt (the watcher said so, an error, a step of the clock)
// every post is read again.
#pragma once

#include "update/update_run.hpp"
#include "io/work_pool.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class site_updates {
public:
    site_updates();

    // What the watcher saw change; the next run reads those posts again.
    // Called on any thread.
    void add(post_changes&& changes);

    // How a run learns that the watcher has seen every change made before
    // it: true when so, false in doubt (then no list file is taken as it
    // was left). Until it is given, changes to list files count as unseen.
    void watch_with(std::function<bool()> catch_up);

    // One update of the site root (the working folder), reported on one
    // line: "updated: N posts in T s" when it completed, else what stopped
    // it. Returns what `mdindex update` would exit with.
    int run();

private:
    post_changes take_changes();
    bool clock_stepped();

    std::mutex mutex_; // guards pending_ and catch_up_
    post_changes pending_;
    std::function<bool()> catch_up_;
    // Only the update's thread uses these.
    kept_update kept_;
    std::optional<work_pool> pool_; // made with the first run, kept idle between runs
    std::optional<std::int64_t> clock_offset_; // wall clock minus steady clock at the last run, in ms
};
