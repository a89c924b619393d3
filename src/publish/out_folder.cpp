// OUT is checked by its real path against the root's and _post/'s, so no
// spelling of a path (links, "..", a trailing "/") slips past the refusals.
#include "publish/out_folder.hpp"

#include "catalogue/site_layout.hpp"
#include "io/beneath.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written only into an empty marker. check_out_folder looks at the marker's name and kind, not at
// this text, so new wording does not disown folders written earlier.
constexpr std::string_view marker_text =
    "This folder is written by mdindex-publish, which removes whatever it did not write here.\n";

// Stops at one character, so "/" stays "/". Without the trimming, lstat on "link/" would follow
// the link, and the part after the last slash would be empty.
std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Empty on failure, with errno left as realpath set it for the caller's message. The path must
// exist.
std::string real_path(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string real(resolved);
    std::free(resolved);
    return real;
}

// The slash added to `folder` keeps siblings apart: "/site/public2" does not start with
// "/site/public/". An empty `folder`, as real_path gives for a missing one, holds nothing.
bool is_inside_or_same(const std::string& path, const std::string& folder)
{
    if (folder.empty())
        return false;
    if (path == folder)
        return true;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// A folder that cannot be listed counts as not empty, so the caller refuses it.
bool is_empty_folder(int fd)
{
    bool empty = true;
    const int error = list_entries(fd, [&](const dirent&) { empty = false; });
    return error == 0 && empty;
}

// An entry already gone is no error, since that is the wanted result. AT_REMOVEDIR takes only an
// empty folder, so its contents have to go first.
void remove_entry(int folder, const char* name, bool is_folder)
{
    if (::unlinkat(folder, name, is_folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        throw error_stop(name, std::string("cannot remove: ") + std::strerror(errno));
}

} // namespace

std::string absolute_out_path(const std::string& out)
{
    if (!out.empty() && out.front() == '/')
        return without_trailing_slashes(out);
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr)
        throw error_stop(out, std::string("cannot tell the working folder: ") + std::strerror(errno));
    return without_trailing_slashes(std::string(here) + "/" + out);
}

// Has to run before open_out_folder, which creates the marker: after that, a folder full of
// someone's own files would pass the marker test below. It throws on refusal and changes nothing
// on disk.
void check_out_folder(const std::string& absolute, const std::string& shown, const std::string& root_real,
                      const std::string& posts_real)
{
    struct stat info;
    std::string real;
    // lstat does not follow a link in the last part of the path, so OUT itself being a link is
    // seen here; links further up are resolved by real_path.
    if (::lstat(absolute.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            throw error_stop(shown, "a symbolic link; name the folder itself");
        if (!S_ISDIR(info.st_mode))
            throw error_stop(shown, "not a folder");
        real = real_path(absolute);
    } else if (errno == ENOENT) {
        // OUT does not exist yet, so only its parent has a real path; the last name is added to
        // that. With "/site" a link to "/data/site", "/site/public" becomes "/data/site/public".
        // The parent must exist, as open_out_folder makes one level only.
        const std::size_t slash = absolute.rfind('/');
        const std::string parent = real_path(slash == 0 ? std::string("/") : absolute.substr(0, slash));
        if (parent.empty())
            throw error_stop(shown, std::string("cannot create folder: ") + std::strerror(errno));
        real = (parent == "/" ? parent : parent + "/") + absolute.substr(slash + 1);
    } else {
        throw error_stop(shown, std::strerror(errno));
    }
    if (real.empty())
        throw error_stop(shown, std::strerror(errno));
    // Tested before the next check, which is true for equal paths as well and would give the less
    // exact message.
    if (real == root_real)
        throw error_stop(shown, "the site root itself; choose a folder of its own (the default is ROOT/public)");
    if (is_inside_or_same(root_real, real))
        throw error_stop(shown, "holds the site root; choose a folder of its own (the default is ROOT/public)");
    // Both forms are needed: where _post is a link, its real path lies elsewhere than under the
    // root's.
    if (is_inside_or_same(real, posts_real) || is_inside_or_same(real, root_real + "/_post"))
        throw error_stop(shown, "inside _post/; choose a folder outside the posts");
    if (!S_ISDIR(info.st_mode) || ::lstat(absolute.c_str(), &info) != 0)
        return;
    const unique_fd fd(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw error_stop(shown, std::strerror(errno));
    // A link or a folder of the marker's name does not count as the marker.
    struct stat marker;
    const bool has_marker = ::fstatat(fd.get(), publish_marker_name, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(marker.st_mode);
    // remove_unpublished deletes what the publisher did not write, so a folder with contents is
    // accepted only with the marker in it.
    if (!has_marker && !is_empty_folder(fd.get()))
        throw error_stop(shown, std::string("not empty, and no ") + publish_marker_name +
                                    " in it says mdindex-publish wrote it; nothing was changed (choose a new "
                                    "or empty folder)");
}

// The returned out_folder owns both descriptors. The lock belongs to the open marker, so it lasts
// as long as that stays open and keeps a second run on the same OUT waiting.
out_folder open_out_folder(const std::string& absolute, const std::string& shown)
{
    out_folder out;
    out.shown = shown;
    if (::mkdir(absolute.c_str(), 0777) != 0 && errno != EEXIST)
        throw error_stop(shown, std::string("cannot create folder: ") + std::strerror(errno));
    // EEXIST above may also mean a file or a link; O_DIRECTORY and O_NOFOLLOW make the open fail
    // on those.
    out.fd.reset(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.fd)
        throw error_stop(shown, std::strerror(errno));
    out.real = real_path(absolute);
    struct stat info;
    if (status_of_open_file(out.fd.get(), info) != 0)
        throw error_stop(shown, std::strerror(errno));
    out.identity = {info.st_dev, info.st_ino};
    out.marker.reset(::openat(out.fd.get(), publish_marker_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.marker)
        throw error_stop(shown + "/" + publish_marker_name, std::strerror(errno));
    // Blocks until another holder lets go; a signal only interrupts the wait, so it is taken up
    // again.
    while (::flock(out.marker.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw error_stop(shown + "/" + publish_marker_name, std::string("cannot lock: ") + std::strerror(errno));
    }
    // The size is read under the lock, so of two runs starting together the second finds the text
    // already there.
    if (status_of_open_file(out.marker.get(), info) == 0 && info.st_size == 0)
        write_fully(out.marker.get(), marker_text.data(), marker_text.size());
    return out;
}

// Returns the number of entries removed that are not folders; a link is removed itself, never what
// it points to. A missing entry gives 0.
std::size_t remove_out_entry(int parent, const std::string& name)
{
    struct stat info;
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (!S_ISDIR(info.st_mode)) {
        remove_entry(parent, name.c_str(), false);
        return 1;
    }
    std::size_t removed = 0;
    const unique_fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        // The names are gathered first, so the folder is not changed while it is being listed.
        std::vector<std::string> names;
        list_entries(fd.get(), [&](const dirent& entry) { names.emplace_back(entry.d_name); });
        for (const std::string& inner : names)
            removed += remove_out_entry(fd.get(), inner);
    }
    // Also reached when the folder could not be opened or fully emptied; the removal then fails
    // and throws instead of leaving leftovers unnoticed.
    remove_entry(parent, name.c_str(), true);
    return removed;
}

// `folders` must be sorted for the binary search and must name parent folders too: with "a/b" but
// no "a", the whole of "a" would count as a stray. `keep` may be called from several threads at
// once. The result counts files and other entries, not folders.
std::size_t remove_unpublished(const out_folder& out, const std::vector<std::string>& folders,
                               const std::function<bool(std::string_view)>& keep,
                               const std::function<bool(const std::string&)>& may_hold_strays,
                               const std::function<work_pool&()>& pool)
{
    std::atomic<std::size_t> removed{0};
    std::mutex lock;
    std::vector<std::string> strays;
    // May run on several threads at once, each on its own folder; what they share is the atomic
    // count and `strays`, which is changed under the lock.
    const auto sweep = [&](const std::string& folder) {
        const unique_fd fd = open_folder_beneath(out.fd.get(), folder);
        if (!fd)
            throw error_stop(out.shown + "/" + folder, std::strerror(errno));
        struct entry {
            std::string name;
            unsigned char type;
        };
        std::vector<entry> entries;
        const int error = list_entries(fd.get(), [&](const dirent& e) { entries.push_back({e.d_name, e.d_type}); });
        if (error != 0)
            throw error_stop(out.shown + "/" + folder, std::strerror(error));
        const std::string prefix = folder.empty() ? std::string() : folder + "/";
        for (const entry& e : entries) {
            // The marker and the manifest, and the search index, which keeps its own pieces.
            if (folder.empty() && (e.name == publish_marker_name || e.name == manifest_file_name ||
                                   e.name == search_index_folder_name))
                continue;
            const std::string path = prefix + e.name;
            unsigned char type = e.type;
            struct stat info;
            // Some file systems leave the type out of their listings. Anything but a folder, links
            // included, is then treated as a file.
            if (type == DT_UNKNOWN && ::fstatat(fd.get(), e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
            if (type == DT_DIR) {
                // Only noted here and removed after all sweeps are done. A known folder is not
                // entered either; it gets a sweep of its own if may_hold_strays says so.
                if (!std::binary_search(folders.begin(), folders.end(), path)) {
                    const std::lock_guard<std::mutex> guard(lock);
                    strays.push_back(path);
                }
            } else if (!keep(path)) {
                remove_entry(fd.get(), e.name.c_str(), false);
                removed.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    // The top of OUT is swept in either case below, without asking may_hold_strays.
    std::vector<const std::string*> to_sweep;
    for (const std::string& folder : folders) {
        if (may_hold_strays(folder))
            to_sweep.push_back(&folder);
    }
    if (to_sweep.empty()) {
        sweep(std::string()); // as a rule, where nothing changed: no thread is started for it
    } else {
        work_pool& threads = pool();
        threads.submit([&] { sweep(std::string()); });
        // The pointer is copied into the task because the loop variable changes; the rest is held
        // by reference, so wait() must come before these locals go away.
        for (const std::string* folder : to_sweep)
            threads.submit([&sweep, folder] { sweep(*folder); });
        threads.wait();
    }
    // Folders no file is published in any more: rare, and removed whole.
    std::sort(strays.begin(), strays.end());
    for (const std::string& stray : strays) {
        // "_post/old" splits into parent "_post" and name "old"; "old" alone has OUT itself as its
        // parent, opened with an empty path.
        const std::size_t slash = stray.rfind('/');
        const unique_fd parent = open_folder_beneath(
            out.fd.get(), slash == std::string::npos ? std::string_view() : std::string_view(stray).substr(0, slash));
        if (parent)
            removed += remove_out_entry(parent.get(), stray.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    return removed.load();
}
