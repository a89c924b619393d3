// Watches the site root (the working directory) and the front end's folder
// for changes to any file the server serves. Changes an update would see
// (posts, folders below _post/, config.xml) ask for an update; a change to
// any other served file (about.md, an image, the front end's own files) is
// told by its address, so open pages redraw. Uses inotify on every folder,
// and re-scans every two seconds when the kernel's watch limit is reached.
#pragma once

#include "catalogue/kept_posts.hpp"
#include "io/file.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

// What a change to `name` in `folder` ("." for the root, else a path from
// the root) asks of the server: nothing (a hidden name, a file the programs
// write), an update, or telling the open pages that a served file changed.
enum class change_kind { none, update, served };
change_kind kind_of_change(std::string_view folder, std::string_view name, bool is_folder);

class tree_watcher {
public:
    struct callbacks {
        // What a batch of events changed that an update reads: the posts and
        // folders it named, or everything when the watcher is in doubt (events
        // lost, a re-scan, _post itself or config.xml changed).
        std::function<void(post_changes&& changes)> on_update_change;
        // The address path of each file that changed ("/about.md"), percent-encoded;
        // "/" when a re-scan saw something change without knowing which file.
        std::function<void(const std::string& address)> on_served_change;
    };

    // The callbacks are called on the watcher's thread; `root_name` names the
    // site root in the log lines; `front_end` is the front end's folder, or
    // empty when there is none.
    tree_watcher(std::string root_name, std::string front_end, callbacks calls);
    ~tree_watcher();
    tree_watcher(const tree_watcher&) = delete;
    tree_watcher& operator=(const tree_watcher&) = delete;

    void stop();

    // Waits until the events the kernel has queued have been read, so that
    // every change made before the call has reached the callbacks when it
    // returns true. False when that cannot be told: the watcher re-scans
    // instead, has stopped, or did not catch up within a second. Any thread
    // but the watcher's own (whose callbacks must not call it).
    bool catch_up();

private:
    struct watched_folder {
        std::string path; // from the root, or from the front end's folder
        bool front_end = false;
    };

    void run();
    bool start_inotify();      // false when inotify or the watch limit is out
    bool watch_with_inotify(); // false when the watch limit was reached
    void watch_by_rescans();
    bool add_tree(const std::string& top, bool front_end); // false on the watch limit
    void forget_tree(const std::string& top);
    bool handle_events(const char* bytes, std::size_t size); // false on the watch limit
    bool read_for_catch_up(char* buffer, std::size_t size);  // false on the watch limit
    void report_watch_limit() const;
    bool wait_for_stop(int timeout_ms, int other_fd = -1);

    const std::string root_name_;
    const std::string front_end_;
    const callbacks calls_;
    unique_fd inotify_;
    unique_fd stop_read_, stop_write_;
    int root_watch_ = -1;
    std::map<int, watched_folder> folders_; // watch descriptor -> folder
    std::set<std::string> served_pending_;   // addresses to tell, one call each
    bool use_inotify_ = true;
    std::atomic<bool> inotify_watching_{false}; // use_inotify_, for catch_up
    unique_fd wake_read_, wake_write_;          // catch_up wakes the watcher's thread
    std::mutex caught_mutex_;                   // guards the two counts
    std::condition_variable caught_;
    std::uint64_t catch_ups_asked_ = 0;
    std::uint64_t catch_ups_done_ = 0;
    std::uint64_t rescan_update_digest_ = 0; // the tree as the re-scans last saw it
    std::uint64_t rescan_served_digest_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A digest of everything an update reads the metadata of: each folder below
// _post/ and each post (name, size, modification time), and config.xml.
std::uint64_t site_tree_digest();

// A digest of every other served file: those of the root outside what an
// update reads, and those of the front end's folder `front_end` (if any).
std::uint64_t served_files_digest(const std::string& front_end);
