// Watches the site root (the working directory) for changes an update would
// see: posts, folders below _post/, config.xml. Uses inotify on every folder,
// and re-scans every two seconds when the kernel's watch limit is reached.
#pragma once

#include "io/file.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

class tree_watcher {
public:
    // `on_change` is called on the watcher's thread for every relevant change;
    // `root_name` names the site root in the log lines.
    tree_watcher(std::string root_name, std::function<void()> on_change);
    ~tree_watcher();
    tree_watcher(const tree_watcher&) = delete;
    tree_watcher& operator=(const tree_watcher&) = delete;

    void stop();

private:
    void run();
    bool start_inotify();      // false when inotify or the watch limit is out
    bool watch_with_inotify(); // false when the watch limit was reached
    void watch_by_rescans();
    bool add_tree(const std::string& top); // false on the watch limit
    void forget_tree(const std::string& top);
    bool handle_events(const char* bytes, std::size_t size); // false on the watch limit
    void report_watch_limit() const;
    bool wait_for_stop(int timeout_ms, int other_fd = -1);

    const std::string root_name_;
    const std::function<void()> on_change_;
    unique_fd inotify_;
    unique_fd stop_read_, stop_write_;
    int root_watch_ = -1;
    std::map<int, std::string> folders_; // watch descriptor -> folder path from the root
    bool use_inotify_ = true;
    std::uint64_t rescan_digest_ = 0; // the tree as the re-scans last saw it
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// True when a name in folder `folder` ("." for the root, else a path starting
// "_post") is one whose change an update would see.
bool is_watched_name(std::string_view folder, std::string_view name, bool is_folder);

// A digest of everything an update reads the metadata of: each folder below
// _post/ and each post (name, size, modification time), and config.xml.
std::uint64_t site_tree_digest();
