// The walk of the site root for publishing, and the posts' own walk for the
// posts the index lists that the root walk leaves out. The root walk reads
// each folder once with readdir and takes kinds from the listing, so a tree
// of many posts costs no stat here; the copy looks each file up once.
#include "publish/site_files.hpp"

#include "catalogue/site_layout.hpp"
#include "catalogue/walk.hpp"
#include "io/beneath.hpp"
#include "io/report.hpp"
#include "io/site_lock.hpp"
#include "io/work_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string post_prefix(post_dir);

// How far file times may lag the clock (some file systems keep whole seconds, or two).
constexpr std::int64_t recent_change_margin_s = 2;

// The threads that list the posts' folders: the update's own threads run beside them.
constexpr std::size_t listing_threads = 6;

bool is_hidden(std::string_view name)
{
    return !name.empty() && name.front() == '.';
}

// A component of the path below _post/ that starts with ".".
bool has_hidden_component(std::string_view path)
{
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        if (path[at] == '.')
            return true;
        if (slash == std::string_view::npos)
            break;
        at = slash + 1;
    }
    return false;
}

// The kind of an entry, looked up where the listing does not say; false when it is gone.
bool kind_of_entry(int fd, const dirent& entry, unsigned char& type)
{
    type = entry.d_type;
    if (type != DT_UNKNOWN)
        return true;
    struct stat info;
    if (::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_FIFO;
    return true;
}

// What one entry adds to its folder's entries_mark: a sum, so the order of the listing does not count.
std::uint64_t entry_mark(std::string_view name, unsigned char type)
{
    std::uint64_t mark = std::hash<std::string_view>{}(name) ^ (static_cast<std::uint64_t>(type) << 56);
    mark ^= mark >> 33;
    mark *= 0xff51afd7ed558ccdULL;
    return mark ^ (mark >> 33);
}

// What one entry adds to its folder's inodes_mark, the same way.
std::uint64_t entry_inode_mark(std::string_view name, ino_t inode)
{
    std::uint64_t mark = std::hash<std::string_view>{}(name) + static_cast<std::uint64_t>(inode) * 0x9e3779b97f4a7c15ULL;
    mark ^= mark >> 29;
    mark *= 0xc4ceb9fe1a85ec53ULL;
    return mark ^ (mark >> 32);
}

// A hidden entry below _post/ that may be a post the index lists: only the posts' own walk tells.
bool may_be_hidden_post(std::string_view name, unsigned char type)
{
    return type == DT_DIR || type == DT_UNKNOWN || type == DT_LNK || is_post_name(name);
}

// What comes or goes among a folder's entries, or the folder itself, from now on.
constexpr std::uint32_t entry_changes =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// An inotify descriptor that gathers the entry changes of the folder open at
// `fd`, named by its descriptor so a link put in its path's place meanwhile
// is not watched instead; none where it cannot be watched.
unique_fd watch_entry_changes(int fd)
{
    unique_fd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes && ::inotify_add_watch(changes.get(), ("/proc/self/fd/" + std::to_string(fd)).c_str(), entry_changes) < 0)
        changes.reset();
    return changes;
}

// Whether the changes gathered since the watch began are the update lock's
// coming and going alone; false for any other name, a lost event (the
// queue full), the folder moved or removed, or a failed read.
bool only_the_lock_came_and_went(int changes)
{
    const std::string_view lock_name = update_lock_path.substr(update_lock_path.rfind('/') + 1);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(changes, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN;
        if (got == 0)
            return false;
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            if ((event.mask & ~(IN_CREATE | IN_DELETE)) != 0 || event.len == 0 ||
                std::string_view(name, ::strnlen(name, event.len)) != lock_name)
                return false;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

bool is_same_folder(int fd, const folder_identity& out)
{
    struct stat info;
    return status_of_open_file(fd, info) == 0 && info.st_dev == out.device && info.st_ino == out.inode;
}

bool holds_publish_marker(int fd)
{
    struct stat info;
    return ::fstatat(fd, publish_marker_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// What one walk of a tree found besides the files.
struct walk_findings {
    std::vector<std::string> links;   // paths of links met, not followed
    std::vector<std::string> others;  // FIFOs, sockets, devices
    // Below _post/, a hidden folder or post, or a link that may be a post:
    // what only the posts' own walk can tell about.
    bool posts_left_out = false;
};

// What the walk of one folder found, in path order, where its subfolders are
// walked on other threads: each subfolder's own findings stand at an inset,
// after as many files, links and others as the inset says.
struct walk_output {
    std::vector<published_file> files;
    walk_findings findings;
    std::vector<listed_folder> folders;
    struct inset {
        std::size_t files, links, others;
        std::unique_ptr<walk_output> inner;
    };
    std::vector<inset> insets;
};

// Appends what `node` and its insets found, in path order.
void flatten(walk_output& node, std::vector<published_file>& files, walk_findings& findings,
             std::vector<listed_folder>& folders)
{
    // The node's files name its folders by their place among its own.
    const auto first_folder = static_cast<std::uint32_t>(folders.size());
    std::move(node.folders.begin(), node.folders.end(), std::back_inserter(folders));
    std::size_t file = 0, link = 0, other = 0;
    const auto take_up_to = [&](std::size_t files_end, std::size_t links_end, std::size_t others_end) {
        for (std::size_t i = file; i < files_end; ++i) {
            published_file& moved = files.emplace_back(std::move(node.files[i]));
            if (moved.folder != published_file::no_folder)
                moved.folder += first_folder;
        }
        std::move(node.findings.links.begin() + static_cast<std::ptrdiff_t>(link),
                  node.findings.links.begin() + static_cast<std::ptrdiff_t>(links_end),
                  std::back_inserter(findings.links));
        std::move(node.findings.others.begin() + static_cast<std::ptrdiff_t>(other),
                  node.findings.others.begin() + static_cast<std::ptrdiff_t>(others_end),
                  std::back_inserter(findings.others));
        file = files_end;
        link = links_end;
        other = others_end;
    };
    for (walk_output::inset& inset : node.insets) {
        take_up_to(inset.files, inset.links, inset.others);
        flatten(*inset.inner, files, findings, folders);
    }
    take_up_to(node.files.size(), node.findings.links.size(), node.findings.others.size());
    findings.posts_left_out = findings.posts_left_out || node.findings.posts_left_out;
}

// The files of `node` and its insets: the listing is given its room once.
std::size_t file_count(const walk_output& node)
{
    std::size_t count = node.files.size();
    for (const walk_output::inset& inset : node.insets)
        count += file_count(*inset.inner);
    return count;
}

// The last publish's records of the source folders, where they may stand for a listing.
struct kept_sources {
    const publish_manifest* manifest = nullptr;

    // The record of the folder whose files' paths in OUT start with
    // `prefix`, when it holds what a listing of the folder, with the status
    // `now`, would find: the status is the recorded one, and changed long
    // enough before the recording listing began that a change made since
    // would show in it; and every regular file it names is there.
    const manifest_source_folder* find(const std::string& prefix, const file_status& now) const
    {
        if (manifest == nullptr)
            return nullptr;
        const manifest_source_folder* folder = manifest->find_source(prefix);
        if (folder == nullptr || !(folder->status == now))
            return nullptr;
        const file_status& status = folder->status;
        if (status.changed_s > manifest->sources_from_s ||
            (status.changed_s == manifest->sources_from_s && status.changed_ns >= manifest->sources_from_ns))
            return nullptr;
        const auto replaced = static_cast<std::uint64_t>(std::count_if(
            folder->others.begin(), folder->others.end(), [](const manifest_source_entry& e) { return e.type == DT_REG; }));
        return folder->files.size() + replaced == folder->regular ? folder : nullptr;
    }
};

// One tree (the site root, _post/ or the front end) walked without following a
// link. `keep_top` says which entries of the top folder are walked at all.
class tree_lister {
public:
    // Walks the subfolders as tasks on `pool`, each reopened below `top`
    // (the tree's top folder, open while the pool runs), into `node`.
    tree_lister(file_origin origin, std::string out_prefix, const folder_identity& out, walk_output& node,
                work_pool& pool, int top, bool posts_from_update, const kept_sources& kept)
        : tree_lister(origin, std::move(out_prefix), out, node.files, node.findings, &node.folders, kept)
    {
        node_ = &node;
        pool_ = &pool;
        top_ = top;
        posts_from_update_ = posts_from_update;
    }

    tree_lister(file_origin origin, std::string out_prefix, const folder_identity& out,
                std::vector<published_file>& files, walk_findings& findings,
                std::vector<listed_folder>* folders = nullptr, const kept_sources& kept = {})
        : origin_(origin), out_prefix_(std::move(out_prefix)), out_(out), files_(files), findings_(findings),
          folders_(folders), kept_(kept)
    {
    }

    void walk(int top, const std::function<bool(std::string_view name, bool is_folder)>& keep_top)
    {
        walk_folder(top, std::string(), keep_top);
    }

    // Where the top folder's entry `name` (a folder or a link to one) stands
    // in path order, `walk_it` is called instead of walking it: the posts'
    // folder, walked from its own descriptor.
    void walk_apart(std::string_view name, std::function<void()> walk_it)
    {
        apart_name_ = name;
        walk_apart_ = std::move(walk_it);
    }

private:
    // An entry of a folder by its place in path order: its name, with "/"
    // after a folder's, since a folder's files sort as "NAME/...". The key
    // lies in the folder's `names` (NUL-terminated there), or for a file
    // taken from a record, in the manifest.
    struct sorted_entry {
        std::string_view key;
        unsigned char type;
        ino_t inode;
        unsigned char listed_type; // as the listing gave it, where `type` says apart
        std::size_t at = npos;     // where the key starts in `names`, until they are all there
        std::size_t key_size = 0;
        static constexpr std::size_t npos = std::string::npos;
        std::string_view name() const
        {
            return key.substr(0, key.size() - (type == DT_DIR || type == apart_type ? 1 : 0));
        }
        bool operator<(const sorted_entry& other) const { return key < other.key; }
    };
    static constexpr unsigned char apart_type = 0xFF;

    void walk_folder(int fd, const std::string& relative,
                     const std::function<bool(std::string_view, bool)>& keep_top)
    {
        struct stat own;
        listed_folder* record = nullptr;
        std::uint32_t record_index = published_file::no_folder;
        if (folders_ != nullptr && status_of_open_file(fd, own) == 0) {
            record_index = static_cast<std::uint32_t>(folders_->size());
            record = &folders_->emplace_back();
            record->origin = origin_;
            record->path = relative;
            record->status = status_of(own);
        }
        std::uint64_t mark = 0, inodes = 0;
        std::vector<sorted_entry> entries;
        std::string names;
        // An entry as listed or as recorded: the names the top folder leaves
        // out go, the posts' folder is walked in its place. `kept_name`: the
        // name lies where it stays while the walk runs (a recorded file's).
        const auto take = [&](std::string_view name, unsigned char type, ino_t inode, bool kept_name = false) {
            unsigned char placed = type;
            if (relative.empty() && walk_apart_ && name == apart_name_)
                placed = apart_type;
            else if (relative.empty() && keep_top && !keep_top(name, type == DT_DIR))
                return;
            sorted_entry& one = entries.emplace_back(sorted_entry{name, placed, inode, type});
            if (kept_name && placed == DT_REG)
                return;
            one.at = names.size();
            names += name;
            if (placed == DT_DIR || placed == apart_type)
                names += '/';
            one.key_size = names.size() - one.at;
            names += '\0';
        };
        // Once `names` is whole.
        const auto place_keys = [&] {
            for (sorted_entry& entry : entries) {
                if (entry.at != sorted_entry::npos)
                    entry.key = std::string_view(names.data() + entry.at, entry.key_size);
            }
        };
        const manifest_source_folder* kept = record != nullptr ? kept_.find(out_prefix_ + relative, record->status) : nullptr;
        if (kept != nullptr) {
            // Its files' rows come in path order, the rest sorted here: merged, as a listing sorts them.
            mark = kept->entries_mark;
            inodes = kept->inodes_mark;
            entries.reserve(kept->files.size() + kept->others.size());
            for (const std::uint32_t row : kept->files) {
                const manifest_file& file = kept_.manifest->files[row];
                take(file.path.substr(kept->prefix.size()), DT_REG, static_cast<ino_t>(file.source.inode), true);
            }
            const std::size_t files_end = entries.size();
            for (const manifest_source_entry& other : kept->others)
                take(other.name, other.type, static_cast<ino_t>(other.inode));
            place_keys();
            const auto middle = entries.begin() + static_cast<std::ptrdiff_t>(files_end);
            std::sort(middle, entries.end());
            std::inplace_merge(entries.begin(), middle, entries.end());
        } else {
            const int listed = list_entries(fd, [&](const dirent& entry) {
                const std::string_view name = entry.d_name;
                if (is_hidden(name)) {
                    if (origin_ == file_origin::posts && may_be_hidden_post(name, entry.d_type))
                        findings_.posts_left_out = true;
                    return;
                }
                unsigned char type;
                if (!kind_of_entry(fd, entry, type))
                    return; // gone since the listing
                mark += entry_mark(name, type);
                inodes += entry_inode_mark(name, entry.d_ino);
                take(name, type, entry.d_ino);
            });
            if (listed != 0)
                throw error_stop(out_prefix_ + (relative.empty() ? std::string(".") : relative),
                                 std::strerror(errno));
            place_keys();
            // In path order, so the files of a whole tree come out sorted by path.
            std::sort(entries.begin(), entries.end());
        }
        const bool recorded = record != nullptr;
        if (recorded) { // no folder was added since: the subfolders come below
            record->entries_mark = mark;
            record->inodes_mark = inodes;
            for (const sorted_entry& entry : entries) {
                if (entry.listed_type == DT_REG)
                    ++record->regular;
                else
                    record->others.push_back({entry.listed_type, static_cast<std::uint64_t>(entry.inode),
                                              std::string(entry.name())});
            }
        }
        // Room for the folder's files at once: a vector grown step by step
        // through a folder of thousands of posts costs its pages twice.
        const auto regular = static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [](const sorted_entry& e) { return e.type == DT_REG; }));
        if (files_.capacity() < files_.size() + regular)
            files_.reserve(std::max(files_.size() + regular, 2 * files_.capacity()));
        const auto out_path = [&](std::string_view name) {
            std::string path;
            path.reserve(out_prefix_.size() + relative.size() + name.size());
            path.append(out_prefix_).append(relative).append(name);
            return path;
        };
        for (const sorted_entry& entry : entries) {
            const std::string_view name = entry.name();
            switch (entry.type) {
            case apart_type:
                walk_apart_();
                break;
            case DT_DIR:
                walk_subfolder(fd, std::string(name), relative + std::string(name));
                break;
            case DT_REG: {
                published_file& file = files_.emplace_back();
                file.path = out_path(name);
                file.origin = origin_;
                file.is_post = origin_ == file_origin::posts && is_post_name(name);
                // Taken here, beside the update, in a folder checked again after
                // it: the copy of an unchanged file then asks the kernel nothing.
                // A post's is taken from the update, which looks at it anyway:
                // its inode is kept to tell it is the same file.
                if (!recorded)
                    break;
                file.folder = record_index;
                struct stat info;
                if (file.is_post && posts_from_update_) {
                    file.status.inode = static_cast<std::uint64_t>(entry.inode);
                } else if (::fstatat(fd, entry.at != sorted_entry::npos ? entry.key.data() : std::string(name).c_str(),
                                     &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(info.st_mode)) {
                    file.status = status_of(info);
                    file.modified = info.st_mtim;
                    file.status_listed = true;
                }
                break;
            }
            case DT_LNK:
                if (origin_ == file_origin::posts && is_post_name(name))
                    findings_.posts_left_out = true;
                findings_.links.push_back(out_path(name));
                break;
            default:
                findings_.others.push_back(out_path(name));
                break;
            }
        }
    }

    void walk_subfolder(int parent, const std::string& name, const std::string& path)
    {
        // A folder its record stands for is walked here: a task and the
        // copy of its files into their place cost more than taking them.
        unique_fd sub(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int error = errno;
        if (pool_ != nullptr && sub) {
            struct stat own;
            if (status_of_open_file(sub.get(), own) != 0 || kept_.find(out_prefix_ + path + "/", status_of(own)) == nullptr)
                sub.reset();
        }
        if (pool_ != nullptr && !sub) {
            walk_output::inset& inset = node_->insets.emplace_back(walk_output::inset{
                files_.size(), findings_.links.size(), findings_.others.size(), std::make_unique<walk_output>()});
            pool_->submit([origin = origin_, prefix = out_prefix_, out = out_, inner = inset.inner.get(),
                           pool = pool_, top = top_, path, from_update = posts_from_update_, kept = kept_] {
                const unique_fd opened = open_folder_beneath(top, path);
                const int open_error = errno;
                tree_lister lister(origin, prefix, out, *inner, *pool, top, from_update, kept);
                lister.walk_opened(opened, open_error, path);
            });
            return;
        }
        walk_opened(sub, error, path);
    }

    // `sub`, the subfolder at `path`, opened (or not, for `error`).
    void walk_opened(const unique_fd& sub, int error, const std::string& path)
    {
        if (!sub) {
            if (error == ENOENT)
                return;
            throw error_stop(out_prefix_ + path, std::strerror(error));
        }
        // OUT, or another folder a publish wrote, is never published again.
        if (is_same_folder(sub.get(), out_) || holds_publish_marker(sub.get()))
            return;
        walk_folder(sub.get(), path + "/", {});
    }

    file_origin origin_;
    std::string out_prefix_;
    folder_identity out_;
    std::vector<published_file>& files_;
    walk_findings& findings_;
    std::vector<listed_folder>* folders_;
    kept_sources kept_;
    std::string_view apart_name_;
    std::function<void()> walk_apart_;
    walk_output* node_ = nullptr;
    work_pool* pool_ = nullptr;
    int top_ = -1;
    bool posts_from_update_ = false;
};

// Only what the root walk cannot give: the posts the index lists that have a
// hidden name (or lie in a hidden folder) or are links, and how many posts
// there are. A link is taken when its target is a regular file inside the
// root (or inside _post/, wherever that leads).
class listed_post_finder {
public:
    enum class kind : std::uint8_t { plain, hidden, link_inside, link_outside };
    struct post_result {
        kind what = kind::plain;
        std::string path;
        std::string real;
    };
    static constexpr bool removes_stale_temporaries = false;

    explicit listed_post_finder(const source_folders& sources) : sources_(sources) {}

    post_result examine_post(const post_entry& entry)
    {
        post_result result;
        const std::string_view below = std::string_view(entry.folder_path).substr(post_prefix.size());
        const bool hidden = has_hidden_component(below) || is_hidden(entry.name);
        struct stat own;
        const bool link = entry.status != nullptr &&
                          ::fstatat(entry.folder_fd, entry.name.data(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(own.st_mode);
        if (!hidden && !link)
            return result;
        result.path = entry.folder_path + std::string(entry.name);
        if (!link) {
            result.what = kind::hidden;
            return result;
        }
        result.what = kind::link_outside;
        const unique_fd fd(::openat(entry.folder_fd, entry.name.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat info;
        if (!fd || status_of_open_file(fd.get(), info) != 0 || !S_ISREG(info.st_mode))
            return result;
        result.real = real_path_of(fd.get());
        if (is_inside(result.real, sources_.root_real) || is_inside(result.real, sources_.posts_real))
            result.what = kind::link_inside;
        return result;
    }

    void enter_folder(std::string_view, std::size_t) {}
    void leave_folder() {}
    void take_post(post_result&& post)
    {
        ++post_count;
        if (post.what != kind::plain)
            found.push_back(std::move(post));
    }
    void cannot_read(const std::string& path, int error)
    {
        throw error_stop(path, std::strerror(error));
    }

    std::size_t post_count = 0;
    std::vector<post_result> found;

private:
    // The thread's own table: the walk's threads may each have one.
    static std::string real_path_of(int fd)
    {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
        char target[4096];
        const ssize_t length = ::readlink(link, target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
            return {};
        return std::string(target, static_cast<std::size_t>(length));
    }

    static bool is_inside(const std::string& path, const std::string& folder)
    {
        return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
               path[folder.size()] == '/';
    }

    const source_folders& sources_;
};

} // namespace

site_listing list_site_files(const source_folders& sources, const folder_identity& out, std::size_t threads,
                             std::size_t room, bool posts_from_update, const publish_manifest* known)
{
    site_listing listing;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    listing.recent_from_s = now.tv_sec - recent_change_margin_s;
    listing.recent_from_ns = now.tv_nsec;
    // A clock set back since the records were made could give a change
    // made now the times a folder showed then: none is taken.
    kept_sources kept;
    if (known != nullptr && !known->sources.empty() &&
        (listing.recent_from_s > known->sources_from_s ||
         (listing.recent_from_s == known->sources_from_s && listing.recent_from_ns >= known->sources_from_ns)))
        kept.manifest = known;
    walk_findings findings;
    tree_lister root(file_origin::site, std::string(), out, listing.files, findings, &listing.folders, kept);
    // _post/ is walked from its own descriptor, in its place, the folders no
    // record stands for on a few threads (the update runs beside it): the
    // files come out sorted by path.
    root.walk_apart(post_folder_name, [&] {
        walk_output node;
        // Where records stand for the folders, nearly all of the posts' tree is
        // walked on this thread into the node's own files: with room for all
        // from the start, they then become the listing's as they are.
        if (kept.manifest != nullptr && listing.files.empty())
            node.files.reserve(kept.manifest->files.size() + 256 + room);
        {
            // Before _post/ itself is read: what comes or goes after, the watch tells.
            listing.posts_entry_changes = watch_entry_changes(sources.posts.get());
            work_pool pool(std::min<std::size_t>(threads, listing_threads));
            tree_lister posts(file_origin::posts, post_prefix, out, node, pool, sources.posts.get(), posts_from_update,
                              kept);
            posts.walk(sources.posts.get(), {});
            pool.wait();
        }
        // The root's files after _post/ are few as a rule.
        const std::size_t needed = file_count(node) + 256 + room;
        if (listing.files.empty() && node.insets.empty() && node.files.capacity() >= needed) {
            const auto first_folder = static_cast<std::uint32_t>(listing.folders.size());
            for (published_file& file : node.files) {
                if (file.folder != published_file::no_folder)
                    file.folder += first_folder;
            }
            std::move(node.folders.begin(), node.folders.end(), std::back_inserter(listing.folders));
            std::move(node.findings.links.begin(), node.findings.links.end(), std::back_inserter(findings.links));
            std::move(node.findings.others.begin(), node.findings.others.end(), std::back_inserter(findings.others));
            findings.posts_left_out = findings.posts_left_out || node.findings.posts_left_out;
            listing.files.swap(node.files);
        } else {
            listing.files.reserve(listing.files.size() + needed);
            flatten(node, listing.files, findings, listing.folders);
        }
    });
    root.walk(sources.root.get(), [](std::string_view name, bool) {
        // search.xml is one searcher's result; OUT's search index is written by publish itself.
        return name != search_file_name && name != search_index_folder_name;
    });

    // Where the root walk met no hidden name and no link below _post/ that
    // could be a post, the posts are the .md files it listed, and the posts'
    // own walk would add nothing.
    listed_post_finder finder(sources);
    if (findings.posts_left_out) {
        listing.posts_walked_apart = true;
        walk_post_tree(post_prefix, finder, threads);
        listing.post_count = finder.post_count;
    } else {
        listing.post_count = static_cast<std::size_t>(
            std::count_if(listing.files.begin(), listing.files.end(), [](const published_file& f) { return f.is_post; }));
    }

    listing.sorted = finder.found.empty();
    std::vector<std::string> taken_links;
    for (listed_post_finder::post_result& post : finder.found) {
        if (post.what == listed_post_finder::kind::link_outside) {
            listing.warnings.emplace_back(post.path, "a symbolic link that leads out of the site root; not published");
            taken_links.push_back(post.path);
            continue;
        }
        published_file& file = listing.files.emplace_back();
        file.path = post.path;
        file.is_post = true;
        if (post.what == listed_post_finder::kind::link_inside) {
            file.origin = file_origin::resolved;
            file.source = std::move(post.real);
            taken_links.push_back(post.path);
        } else {
            file.origin = file_origin::posts;
        }
    }
    std::sort(taken_links.begin(), taken_links.end());
    for (const std::string& link : findings.links) {
        if (!std::binary_search(taken_links.begin(), taken_links.end(), link))
            listing.warnings.emplace_back(link, "a symbolic link; not followed, not published");
    }
    for (const std::string& other : findings.others)
        listing.warnings.emplace_back(other, "not a regular file; not published");
    return listing;
}

bool is_listing_current(site_listing& listing, const source_folders& sources)
{
    if (listing.posts_walked_apart)
        return false;
    for (listed_folder& folder : listing.folders) {
        const int base = folder.origin == file_origin::posts ? sources.posts.get() : sources.root.get();
        const char* path = folder.path.empty() ? "." : folder.path.c_str();
        struct stat info;
        if (::fstatat(base, path, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const bool changed_long_before =
            folder.status.changed_s < listing.recent_from_s ||
            (folder.status.changed_s == listing.recent_from_s && folder.status.changed_ns < listing.recent_from_ns);
        if (status_of(info) == folder.status && changed_long_before)
            continue;
        // The lock file of the update beside the listing changes _post/'s
        // times on every run; its entries are the same while the watch saw no
        // other name come or go, whatever the times (so no file was renamed
        // over another either). Listing it again took 2-3 ms after the update.
        const bool is_posts_top = folder.origin == file_origin::posts && folder.path.empty();
        if (is_posts_top && listing.posts_entry_changes &&
            only_the_lock_came_and_went(listing.posts_entry_changes.get())) {
            folder.status = status_of(info);
            continue;
        }
        const unique_fd fd(::openat(base, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return false;
        std::uint64_t mark = 0, inodes = 0;
        bool hidden_post = false;
        const int listed = list_entries(fd.get(), [&](const dirent& entry) {
            const std::string_view name = entry.d_name;
            unsigned char type;
            if (is_hidden(name)) {
                hidden_post = hidden_post || (folder.origin == file_origin::posts && may_be_hidden_post(name, entry.d_type));
            } else if (kind_of_entry(fd.get(), entry, type)) {
                mark += entry_mark(name, type);
                inodes += entry_inode_mark(name, entry.d_ino);
            }
        });
        if (listed != 0 || hidden_post || mark != folder.entries_mark)
            return false;
        folder.statuses_doubted = inodes != folder.inodes_mark;
        // What the manifest records of it for the next run is what was just listed.
        folder.status = status_of(info);
        folder.inodes_mark = inodes;
    }
    return true;
}

void list_front_end_files(const source_folders& sources, std::vector<published_file>& files)
{
    walk_findings findings;
    const folder_identity none;
    tree_lister front_end(file_origin::front_end, std::string(), none, files, findings);
    // The source tree's web/ also holds the tests and npm's files.
    front_end.walk(sources.front_end.get(), [](std::string_view name, bool is_folder) {
        if (is_folder)
            return name == "assets";
        return name != "package.json" && name != "package-lock.json";
    });
}

std::string_view published_file::source_path() const
{
    switch (origin) {
    case file_origin::posts:
        return std::string_view(path).substr(post_prefix.size());
    case file_origin::resolved:
    case file_origin::generated:
        return source;
    case file_origin::site:
    case file_origin::front_end:
        break;
    }
    return path;
}

bool is_compressible_name(std::string_view path)
{
    static constexpr std::string_view extensions[] = {".html", ".htm", ".css", ".js",  ".mjs", ".json",
                                                      ".xml",  ".md",  ".txt", ".svg", ".map", ".csv"};
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (std::string_view extension : extensions) {
        if (name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension)
            return true;
    }
    return false;
}
