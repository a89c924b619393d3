// One update of a site at a time: an update holds an exclusive flock on a
// hidden file in _post/ for its whole run, and a second one waits for it.
// Searches and readers take no lock.
#pragma once

#include "io/file.hpp"

#include <string_view>

// The lock file, relative to the site root. Its name starts with "." and
// does not end in ".md", so it is never taken for a post.
inline constexpr std::string_view update_lock_path = "_post/.mdindex.lock";

// Holds the update lock; letting it go removes the lock file first, so a
// finished run leaves nothing behind.
class update_lock {
public:
    update_lock(unique_fd fd, int ticket) : fd_(std::move(fd)), ticket_(ticket) {}
    update_lock(update_lock&& other) noexcept;
    update_lock& operator=(update_lock&&) = delete;
    update_lock(const update_lock&) = delete;
    update_lock& operator=(const update_lock&) = delete;
    ~update_lock();

private:
    unique_fd fd_;
    int ticket_ = -1; // the lock file's entry in the signal handler's table
};

// Waits until no other update of the site in the working directory runs,
// then holds the lock. Throws error_stop naming the lock file when it can
// neither be opened nor locked.
update_lock lock_site_for_update();
