// The change watcher. inotify reports a folder's own entries only, so every
// visible folder of the root and of the front end gets a watch, and one
// created later gets one as it appears. What the programs write (index files,
// hidden temporary files) is filtered out here, or each update would start
// the next.
#include "serve/tree_watcher.hpp"

#include "catalogue/site_layout.hpp"
#include "io/report.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// IN_MODIFY as well as IN_CLOSE_WRITE: a post cut short by truncate(2), or
// written by a program that keeps it open, is never closed after writing,
// and the kept catalogue would go on showing its old header. The kernel folds
// a file's consecutive modifications into one event while unread.
constexpr std::uint32_t folder_events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr int rescan_interval_ms = 2000;
// A write in place or a status change of an index file.
constexpr std::uint32_t index_file_changes = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// Bounds a catch-up against a tree changing faster than it is read.
constexpr int most_catch_up_reads = 64;
// A catch-up not done by then is taken as failed: changes may have gone unseen.
constexpr auto catch_up_wait = std::chrono::seconds(1);
constexpr auto served_quiet = std::chrono::milliseconds(100);
constexpr auto served_longest_wait = std::chrono::seconds(1);
const std::string post_folder(post_folder_name);
// The front end's folder serves index.html and the assets/ tree only (the
// source tree's web/ also holds its tests and npm's packages).
const std::string front_end_page = "index.html";
const std::string front_end_assets = "assets";
const std::string config_file(config_file_name);

// _post may be a link to the posts, the one link the index follows: so
// does the watcher, and no other. Only the last name of a path is not
// followed, so below _post/ the paths lead through it as they are.
bool is_post_folder(const std::string& path, bool front_end)
{
    return !front_end && path == post_folder;
}

int folder_open_flags(const std::string& path, bool front_end)
{
    return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_post_folder(path, front_end) ? 0 : O_NOFOLLOW);
}

bool is_folder_entry(int folder_fd, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

std::string path_in(std::string_view folder, std::string_view name)
{
    return folder == "." || folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// A folder whose files only the programs write: not watched, not digested.
bool is_output_folder(std::string_view folder, std::string_view name)
{
    return folder == "." && name == list_offsets_folder_name;
}

// The visible sub-folders of `path` below `base` ("." or the front end's
// folder), read without following links, as paths from `base`.
std::vector<std::string> sub_folders_of(const std::string& base, const std::string& path, bool front_end)
{
    std::vector<std::string> found;
    if (front_end && path == ".") {
        struct stat info {};
        if (::lstat((base + "/" + front_end_assets).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            found.push_back(front_end_assets);
        return found;
    }
    const std::string opened = path == "." ? base : base + "/" + path;
    const unique_fd fd(::open(opened.c_str(), folder_open_flags(path, front_end)));
    if (!fd)
        return found;
    list_entries(fd.get(), [&](const dirent& entry) {
        const std::string name = entry.d_name;
        if (name[0] == '.' || is_output_folder(path, name))
            return;
        if (is_folder_entry(fd.get(), entry)) {
            found.push_back(path_in(path, name));
        } else if (path == "." && !front_end && name == post_folder) {
            struct stat info {};
            if (::fstatat(fd.get(), entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode))
                found.push_back(name);
        }
    });
    return found;
}

// Every visible file below `base` (not entering links nor output folders),
// with its folder (a path from `base`, "." for `base` itself) and status.
void for_each_file_below(const std::string& base,
                         const std::function<void(const std::string& folder, std::string_view name,
                                                  const struct stat& info)>& visit)
{
    std::vector<std::string> pending{"."};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const std::string opened = folder == "." ? base : base + "/" + folder;
        const unique_fd fd(::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            continue;
        list_entries(fd.get(), [&](const dirent& entry) {
            const std::string_view name = entry.d_name;
            struct stat info {};
            if (name.front() == '.' || is_output_folder(folder, name) ||
                ::fstatat(fd.get(), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            if (S_ISDIR(info.st_mode))
                pending.push_back(path_in(folder, name));
            else
                visit(folder, name, info);
        });
    }
}

void mix(std::uint64_t& digest, const void* bytes, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i)
        digest = (digest ^ p[i]) * 1099511628211ULL; // FNV-1a
}

void mix_entry(std::uint64_t& digest, const std::string& path, const struct stat& info)
{
    mix(digest, path.data(), path.size() + 1);
    mix(digest, &info.st_size, sizeof info.st_size);
    mix(digest, &info.st_mtim, sizeof info.st_mtim);
    mix(digest, &info.st_ino, sizeof info.st_ino);
}

} // namespace

void tree_watcher::report_watch_limit() const
{
    report(root_name_ + "/" + post_folder, "the inotify watch limit is reached; re-scanning every 2 seconds instead");
}

// The files an update writes below _post/: the lists of _post/ itself, the
// list of each class folder, and everything in the tag folder.
bool is_index_file(std::string_view folder, std::string_view name, bool is_folder)
{
    const std::string_view tag_folder = tag_dir.substr(0, tag_dir.size() - 1);
    if (folder == tag_folder || folder.substr(0, tag_dir.size()) == tag_dir)
        return !is_folder && !is_post_name(name);
    if (is_folder)
        return false;
    if (name == class_list_file_name)
        return true;
    return folder == post_folder_name &&
           (name == class_index_file_name || name == archive_file_name || name == tag_index_file_name);
}

change_kind kind_of_front_end_change(std::string_view folder, std::string_view name)
{
    if (name.empty() || name.front() == '.')
        return change_kind::none;
    if (folder == ".")
        return name == front_end_page || name == front_end_assets ? change_kind::served : change_kind::none;
    return change_kind::served;
}

change_kind kind_of_change(std::string_view folder, std::string_view name, bool is_folder)
{
    if (name.empty() || name.front() == '.')
        return change_kind::none;
    if (folder == ".") {
        if (name == config_file_name || name == post_folder_name)
            return change_kind::update;
        if (name == sitemap_file_name || name == search_file_name || is_output_folder(folder, name))
            return change_kind::none;
        return change_kind::served;
    }
    const bool below_posts = folder == post_folder_name || folder.substr(0, post_dir.size()) == post_dir;
    if (!below_posts)
        return change_kind::served;
    if (is_index_file(folder, name, is_folder))
        return change_kind::none;
    return is_folder || is_post_name(name) ? change_kind::update : change_kind::served;
}

std::uint64_t site_tree_digest()
{
    std::uint64_t digest = 14695981039346656037ULL;
    struct stat info {};
    if (::lstat(config_file.c_str(), &info) == 0)
        mix_entry(digest, config_file, info);
    std::vector<std::string> pending{post_folder};
    while (!pending.empty()) {
        const std::string path = pending.back();
        pending.pop_back();
        const bool top = is_post_folder(path, false);
        if ((top ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0 || !S_ISDIR(info.st_mode))
            continue;
        mix_entry(digest, path, info);
        const unique_fd folder(::open(path.c_str(), folder_open_flags(path, false)));
        if (!folder)
            continue;
        list_entries(folder.get(), [&](const dirent& entry) {
            const std::string_view name = entry.d_name;
            if (name.front() == '.')
                return;
            const std::string child = path + "/" + entry.d_name;
            struct stat child_info {};
            if (::lstat(child.c_str(), &child_info) != 0)
                return;
            if (S_ISDIR(child_info.st_mode))
                pending.push_back(child);
            else if (is_post_name(name))
                mix_entry(digest, child, child_info);
        });
    }
    return digest;
}

std::uint64_t served_files_digest(const std::string& front_end)
{
    std::uint64_t digest = 14695981039346656037ULL;
    for_each_file_below(".", [&](const std::string& folder, std::string_view name, const struct stat& info) {
        if (kind_of_change(folder, name, false) == change_kind::served)
            mix_entry(digest, path_in(folder, name), info);
    });
    if (!front_end.empty()) {
        struct stat info {};
        if (::lstat((front_end + "/" + front_end_page).c_str(), &info) == 0)
            mix_entry(digest, "/" + front_end_page, info);
        for_each_file_below(front_end + "/" + front_end_assets,
                            [&](const std::string& folder, std::string_view name, const struct stat& file) {
                                mix_entry(digest, "/assets/" + path_in(folder, name), file);
                            });
    }
    return digest;
}

tree_watcher::tree_watcher(std::string root_name, std::string front_end, callbacks calls)
    : root_name_(std::move(root_name)), front_end_(std::move(front_end)), calls_(std::move(calls))
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw error_stop(root_name_, std::string("cannot make a pipe: ") + std::strerror(errno));
    stop_read_ = unique_fd(ends[0]);
    stop_write_ = unique_fd(ends[1]);
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw error_stop(root_name_, std::string("cannot make a pipe: ") + std::strerror(errno));
    wake_read_ = unique_fd(ends[0]);
    wake_write_ = unique_fd(ends[1]);
    // The watches are in place before the constructor returns, so no change
    // made after the server announced itself goes unseen.
    use_inotify_ = start_inotify();
    rescan_update_digest_ = use_inotify_ ? 0 : site_tree_digest();
    rescan_served_digest_ = use_inotify_ ? 0 : served_files_digest(front_end_);
    if (!use_inotify_) {
        report_watch_limit();
        inotify_.reset();
        folders_.clear();
    }
    inotify_watching_ = use_inotify_;
    thread_ = std::thread([this] { run(); });
}

tree_watcher::~tree_watcher()
{
    stop();
}

void tree_watcher::stop()
{
    if (!stopping_.exchange(true))
        (void)!::write(stop_write_.get(), "x", 1);
    if (thread_.joinable())
        thread_.join();
}

void tree_watcher::run()
{
    if (use_inotify_ && !watch_with_inotify() && !stopping_) {
        report_watch_limit();
        inotify_watching_ = false;
        inotify_.reset();
        folders_.clear();
        use_inotify_ = false;
    }
    if (!use_inotify_)
        watch_by_rescans();
}

// True when the stop pipe was written; waits at most `timeout_ms` for it or `other_fd`.
bool tree_watcher::wait_for_stop(int timeout_ms, int other_fd)
{
    pollfd fds[2] = {{stop_read_.get(), POLLIN, 0}, {other_fd, POLLIN, 0}};
    ::poll(fds, other_fd >= 0 ? 2 : 1, timeout_ms);
    return stopping_;
}

bool tree_watcher::start_inotify()
{
    inotify_ = unique_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!static_cast<bool>(inotify_))
        return false;
    root_watch_ = ::inotify_add_watch(inotify_.get(), ".", folder_events);
    if (root_watch_ < 0)
        return false;
    for (const std::string& folder : sub_folders_of(".", ".", false))
        if (!add_tree(folder, false))
            return false;
    return front_end_.empty() || add_tree(".", true);
}

// A served file is told once its events have stopped for the quiet time (a
// save is several events: created, written, closed, renamed), or at the
// latest the longest wait after the first, so a file written on and on is
// still told.
bool tree_watcher::watch_with_inotify()
{
    using clock = std::chrono::steady_clock;
    alignas(inotify_event) char buffer[64 * 1024];
    clock::time_point first_pending{};
    for (;;) {
        int timeout_ms = -1;
        if (!served_pending_.empty()) {
            const auto left = std::min<clock::duration>(served_quiet, first_pending + served_longest_wait - clock::now());
            timeout_ms = std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        }
        pollfd fds[3] = {{stop_read_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout_ms);
        if (stopping_)
            return true;
        const bool had_pending = !served_pending_.empty();
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            if (!read_for_catch_up(buffer, sizeof buffer))
                return false;
        } else if (ready > 0 && (fds[1].revents & POLLIN)) {
            const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
            if (got > 0 && !handle_events(buffer, static_cast<std::size_t>(got)))
                return false;
        }
        if (!had_pending && !served_pending_.empty())
            first_pending = clock::now();
        if (!served_pending_.empty() && (ready == 0 || clock::now() >= first_pending + served_longest_wait)) {
            for (const std::string& address : served_pending_)
                calls_.on_served_change(address);
            served_pending_.clear();
        }
    }
}

void tree_watcher::watch_by_rescans()
{
    std::uint64_t update_seen = rescan_update_digest_;
    std::uint64_t served_seen = rescan_served_digest_;
    while (!wait_for_stop(rescan_interval_ms)) {
        const std::uint64_t update_now = site_tree_digest();
        const std::uint64_t served_now = served_files_digest(front_end_);
        if (update_now != update_seen)
            calls_.on_update_change(post_changes{true, {}, {}, {}, false, true, {}});
        if (served_now != served_seen)
            calls_.on_served_change("/");
        update_seen = update_now;
        served_seen = served_now;
    }
}

// Watches `top` (a path from the root, or from the front end's folder) and
// every folder below it. A folder that vanishes meanwhile is skipped: its
// removal is an event of its parent.
bool tree_watcher::add_tree(const std::string& top, bool front_end)
{
    const std::string base = front_end ? front_end_ : std::string(".");
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const std::string opened = path == "." ? base : base + "/" + path;
        const std::uint32_t events = is_post_folder(path, front_end) ? folder_events & ~IN_DONT_FOLLOW : folder_events;
        const int watch = ::inotify_add_watch(inotify_.get(), opened.c_str(), events);
        if (watch < 0 && errno == ENOSPC)
            return false;
        if (watch < 0)
            continue;
        folders_[watch] = watched_folder{path, front_end};
        for (std::string& sub : sub_folders_of(base, path, front_end))
            pending.push_back(std::move(sub));
    }
    return true;
}

// A folder moved away keeps its watches; they must not report under the old name.
void tree_watcher::forget_tree(const std::string& top)
{
    const std::string below = top + "/";
    for (auto it = folders_.begin(); it != folders_.end();) {
        const std::string& path = it->second.path;
        if (!it->second.front_end && (path == top || path.compare(0, below.size(), below) == 0)) {
            ::inotify_rm_watch(inotify_.get(), it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// What an event the update needs names for the kept catalogue: a post, every
// post below a folder, or (config.xml, _post itself) everything.
void note_change(post_changes& changes, const std::string& parent, bool is_folder, const std::string& path)
{
    if (parent == ".")
        changes.everything = true;
    else if (is_folder)
        changes.folders.insert(path);
    else
        changes.posts.insert(path);
}

bool is_post_tree_folder(const std::string& path)
{
    return path == post_folder || path.compare(0, post_dir.size(), post_dir) == 0;
}

} // namespace

bool tree_watcher::handle_events(const char* bytes, std::size_t size)
{
    bool changed = false;
    bool index_files_changed = false;
    post_changes changes;
    std::set<std::string>& served = served_pending_;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
            // Events were lost: folders may have appeared unseen, and anything may have changed.
            for (const std::string& folder : sub_folders_of(".", ".", false))
                if (!add_tree(folder, false))
                    return false;
            if (!front_end_.empty() && !add_tree(".", true))
                return false;
            changed = true;
            changes.everything = true;
            changes.entries_changed = true;
            served.insert("/");
            continue;
        }
        if (event->mask & IN_IGNORED) {
            // A watch lost: what was below that folder is read again.
            if (const auto lost = folders_.find(event->wd); lost != folders_.end()) {
                if (!lost->second.front_end && is_post_tree_folder(lost->second.path)) {
                    changes.folders.insert(lost->second.path);
                    changes.entries_changed = true;
                    changed = true;
                }
                folders_.erase(lost);
            }
            continue;
        }
        const std::string_view name(event->name, event->len == 0 ? 0 : std::strlen(event->name));
        const bool is_folder = (event->mask & IN_ISDIR) != 0;
        const auto folder = folders_.find(event->wd);
        if (event->wd != root_watch_ && folder == folders_.end())
            continue;
        const bool front_end = event->wd != root_watch_ && folder->second.front_end;
        const std::string parent = event->wd == root_watch_ ? std::string(".") : folder->second.path;
        const change_kind kind = front_end ? kind_of_front_end_change(parent, name) : kind_of_change(parent, name, is_folder);
        if (kind == change_kind::none) {
            // An update only renames new files over its lists: a write in
            // place, or a status change, is someone else's.
            if (!front_end && (event->mask & index_file_changes) && is_post_tree_folder(parent) &&
                is_index_file(parent, name, is_folder)) {
                changes.index_files.insert(path_in(parent, name));
                index_files_changed = true;
            }
            continue;
        }
        const std::string path = path_in(parent, name);
        if (is_folder && (event->mask & IN_MOVED_FROM) && !front_end)
            forget_tree(path);
        if (is_folder && (event->mask & (IN_CREATE | IN_MOVED_TO)) && !add_tree(path, front_end))
            return false;
        if (kind == change_kind::served) {
            std::string address = "/";
            percent_encode_path(path, address);
            served.insert(std::move(address));
            continue;
        }
        // The update creates _post/_tag when it is missing: that is no change of the posts.
        if (is_folder && (event->mask & IN_CREATE) && parent == post_folder_name && is_reserved_post_folder(name))
            continue;
        note_change(changes, parent, is_folder, path);
        // A post's own entry made, removed or renamed changes only its
        // folder's listing; a folder's changes the tree below it.
        if (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
            if (is_folder || parent == ".")
                changes.entries_changed = true;
            else
                changes.entry_folders.insert(parent);
        }
        changed = true;
    }
    if (changed || index_files_changed)
        calls_.on_update_change(std::move(changes));
    return true;
}

// The watcher's thread is woken to read every event the kernel has queued:
// those of the changes made before the call.
bool tree_watcher::catch_up()
{
    if (!inotify_watching_.load())
        return false;
    std::unique_lock lock(caught_mutex_);
    const std::uint64_t ticket = ++catch_ups_asked_;
    if (::write(wake_write_.get(), "x", 1) != 1 && errno != EAGAIN)
        return false;
    return caught_.wait_for(lock, catch_up_wait, [&] { return catch_ups_done_ >= ticket; });
}

// Reads until the kernel has no event left, for the catch-ups asked so far.
bool tree_watcher::read_for_catch_up(char* buffer, std::size_t size)
{
    char drained[64];
    while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
    }
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(caught_mutex_);
        asked = catch_ups_asked_;
    }
    for (int reads = 0; reads < most_catch_up_reads; ++reads) {
        const ssize_t got = ::read(inotify_.get(), buffer, size);
        if (got <= 0)
            break;
        if (!handle_events(buffer, static_cast<std::size_t>(got)))
            return false;
    }
    {
        std::lock_guard lock(caught_mutex_);
        catch_ups_done_ = asked;
    }
    caught_.notify_all();
    return true;
}

