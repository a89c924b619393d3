// The change watcher. inotify reports a folder's own entries only, so every
// folder below _post/ gets a watch, and one created later gets one as it
// appears. The update's own output (index files, hidden temporary files) is
// filtered out here, or each update would start the next.
#include "serve/tree_watcher.hpp"

#include "catalogue/site_layout.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t folder_events = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr int rescan_interval_ms = 2000;
const std::string post_folder(post_folder_name);
const std::string config_file(config_file_name);

bool is_folder_entry(int folder_fd, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// The visible sub-folders of `path`, read without following links.
std::vector<std::string> sub_folders_of(const std::string& path)
{
    std::vector<std::string> found;
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return found;
    list_entries(fd.get(), [&](const dirent& entry) {
        if (entry.d_name[0] != '.' && is_folder_entry(fd.get(), entry))
            found.push_back(path + "/" + entry.d_name);
    });
    return found;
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

bool is_watched_name(std::string_view folder, std::string_view name, bool is_folder)
{
    if (name.empty() || name.front() == '.')
        return false;
    if (folder == ".")
        return name == config_file_name || name == post_folder_name;
    return is_folder || is_post_name(name);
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
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        mix_entry(digest, path, info);
        const unique_fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

tree_watcher::tree_watcher(std::string root_name, std::function<void()> on_change)
    : root_name_(std::move(root_name)), on_change_(std::move(on_change))
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw error_stop(root_name_, std::string("cannot make a pipe: ") + std::strerror(errno));
    stop_read_ = unique_fd(ends[0]);
    stop_write_ = unique_fd(ends[1]);
    // The watches are in place before the constructor returns, so no change
    // made after the server announced itself goes unseen.
    use_inotify_ = start_inotify();
    rescan_digest_ = use_inotify_ ? 0 : site_tree_digest();
    if (!use_inotify_) {
        report_watch_limit();
        inotify_.reset();
        folders_.clear();
    }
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
    return root_watch_ >= 0 && add_tree(post_folder);
}

bool tree_watcher::watch_with_inotify()
{
    alignas(inotify_event) char buffer[64 * 1024];
    while (!wait_for_stop(-1, inotify_.get())) {
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got <= 0)
            continue;
        if (!handle_events(buffer, static_cast<std::size_t>(got)))
            return false;
    }
    return true;
}

void tree_watcher::watch_by_rescans()
{
    std::uint64_t seen = rescan_digest_;
    while (!wait_for_stop(rescan_interval_ms)) {
        const std::uint64_t now = site_tree_digest();
        if (now != seen)
            on_change_();
        seen = now;
    }
}

// Watches `top` and every folder below it. A folder that vanishes meanwhile
// is skipped: its removal is an event of its parent.
bool tree_watcher::add_tree(const std::string& top)
{
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), folder_events);
        if (watch < 0 && errno == ENOSPC)
            return false;
        if (watch < 0)
            continue;
        folders_[watch] = path;
        for (std::string& sub : sub_folders_of(path))
            pending.push_back(std::move(sub));
    }
    return true;
}

// A folder moved away keeps its watches; they must not report under the old name.
void tree_watcher::forget_tree(const std::string& top)
{
    const std::string below = top + "/";
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->second == top || it->second.compare(0, below.size(), below) == 0) {
            ::inotify_rm_watch(inotify_.get(), it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

bool tree_watcher::handle_events(const char* bytes, std::size_t size)
{
    bool changed = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
            // Events were lost: folders may have appeared unseen.
            if (!add_tree(post_folder))
                return false;
            changed = true;
            continue;
        }
        if (event->mask & IN_IGNORED) {
            folders_.erase(event->wd);
            continue;
        }
        const std::string_view name(event->name, event->len == 0 ? 0 : std::strlen(event->name));
        const bool is_folder = (event->mask & IN_ISDIR) != 0;
        const auto folder = folders_.find(event->wd);
        const std::string_view parent = event->wd == root_watch_ ? std::string_view(".")
                                        : folder != folders_.end() ? std::string_view(folder->second)
                                                                   : std::string_view();
        if (parent.empty() || !is_watched_name(parent, name, is_folder))
            continue;
        const std::string path = parent == "." ? std::string(name) : std::string(parent) + "/" + std::string(name);
        if (is_folder && (event->mask & IN_MOVED_FROM))
            forget_tree(path);
        if (is_folder && (event->mask & (IN_CREATE | IN_MOVED_TO)) && !add_tree(path))
            return false;
        // The update creates _post/_tag when it is missing: that is no change of the posts.
        if (is_folder && (event->mask & IN_CREATE) && parent == post_folder_name && is_reserved_post_folder(name))
            continue;
        changed = true;
    }
    if (changed)
        on_change_();
    return true;
}
