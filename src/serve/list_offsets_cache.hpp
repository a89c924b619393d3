// The offsets files the server provides: read from each post list when first
// asked for, and read again once the list is another file or has changed.
#pragma once

#include "serve/site_files.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class list_offsets_cache {
public:
    // The offsets file of the list opened as `list` (at `path` below the site
    // root), or null when the list is not laid out as a post list.
    std::shared_ptr<const std::string> text_of(const std::string& path, const opened_file& list);

private:
    struct entry {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        std::shared_ptr<const std::string> text;
    };

    // A site has one list per class and tag; beyond this many the cache
    // starts over rather than grow with what clients ask for.
    static constexpr std::size_t max_entries = 4096;

    std::mutex mutex_;
    std::unordered_map<std::string, entry> entries_;
};
