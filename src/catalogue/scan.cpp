// The post tree scan. One walk of the post folder records every post and
// class and, from the stack of folders above each post, its class lists: the
// same lists a separate walk per class would give, with the tree read once.
// Each post costs one open and one fstat, which give its modification time
// and its header together.
#include "catalogue/scan.hpp"

#include "catalogue/header.hpp"
#include "catalogue/kept_posts.hpp"
#include "catalogue/site_layout.hpp"
#include "catalogue/walk.hpp"
#include "io/per_thread.hpp"
#include "io/file.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr std::size_t no_class = std::numeric_limits<std::size_t>::max();

struct cached_time_text {
    std::time_t time = 0;
    std::string text;
    bool valid = false;
};

// What examining one post gives, on whichever thread examined it.
struct scanned_post {
    bool is_post = false; // still a regular file when it was opened
    std::string path;      // the post path
    std::string title;
    std::string update;
    std::string date;
    string_list tags;
    int open_error = 0; // the file could not be opened for its header
    bool tags_cut = false; // more tags than one post may give
    bool trusted = false;  // a later scan may take its header as it is (kept_posts::keep)
    std::uint64_t path_hash = 0; // of `path`, where trusted
    std::uint32_t kept_id = 0;   // its post_id in the kept catalogue + 1, where taken from it
    bool has_status = false; // `status` is the opened file's, for the status sink
    post_file_status status;
};

post_status_sink status_sink = nullptr;

// Checkouts give many files one of a few seconds, not always in a row:
// each thread keeps the texts of the last seconds it saw, two for each
// place a second's hash gives, so that two seconds of one place do not
// push each other out in turn (a text costs a time-zone conversion).
const std::string& time_text(std::time_t time)
{
    constexpr std::size_t places = 64;
    struct texts_use;
    auto& time_texts = per_thread<std::array<std::array<cached_time_text, 2>, places>, texts_use>();
    thread_local std::array<std::uint8_t, places> next_replaced{};
    const std::size_t place = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(time) * 0x9E3779B97F4A7C15ull) >> 58);
    std::array<cached_time_text, 2>& pair = time_texts[place];
    for (const cached_time_text& cached : pair) {
        if (cached.valid && cached.time == time)
            return cached.text;
    }
    cached_time_text& replaced = pair[next_replaced[place]];
    next_replaced[place] ^= 1;
    replaced.text = time2str(time);
    replaced.time = time;
    replaced.valid = true;
    return replaced.text;
}

bool has_backslash(std::string_view text)
{
    return text.find('\\') != std::string_view::npos;
}

// A backslash in the path text becomes "/" in the post path, which then
// names another file than the one the walk met.
bool post_path_differs(const post_entry& post)
{
    return post.folder_path_has_backslash || has_backslash(post.name);
}

class catalogue_scan {
public:
    using post_result = scanned_post;
    static constexpr bool removes_stale_temporaries = true;

    catalogue_scan(post_catalogue& catalogue, kept_posts* kept) : out_(catalogue), kept_(kept) {}

    std::vector<unopened_post> take_unopened() { return std::move(unopened_); }
    std::vector<bool> take_trusted() { return std::move(trusted_); }
    std::vector<bool> take_tags_cut() { return std::move(tags_cut_); }
    std::vector<std::uint64_t> take_path_hashes() { return std::move(path_hashes_); }
    std::vector<std::uint32_t> take_kept_ids() { return std::move(kept_ids_); }

    // Runs on any thread: opens the post once for its time and its header,
    // unless the kept catalogue has it.
    scanned_post examine_post(const post_entry& post) const
    {
        scanned_post scanned;
        if (kept_ != nullptr && may_be_trusted(post) && take_kept(post, scanned))
            return scanned;
        // O_NONBLOCK: a FIFO put in a post's place must not hang the run.
        unique_fd fd(::openat(post.folder_fd, post.name.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const int open_error = fd ? 0 : errno;
        if (!fd && is_failure_of_the_run(open_error))
            throw error_stop(post.folder_path + std::string(post.name), std::strerror(open_error));
        struct stat status;
        const int stat_result = fd ? status_of_open_file(fd.get(), status) : ::fstatat(post.folder_fd, post.name.data(), &status, 0);
        if (stat_result != 0)
            return stat_failed(post, errno);
        if (!S_ISREG(status.st_mode))
            return scanned;
        describe(post, time_text(status.st_mtime), scanned);
        if (status_sink != nullptr && fd && !post_path_differs(post)) {
            scanned.status = {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
            scanned.has_status = true;
        }
        read_header_of(std::move(fd), open_error, post_path_differs(post), scanned);
        // A file with other links may be written through one the watcher does not see.
        scanned.trusted = scanned.trusted && kept_ != nullptr && may_be_trusted(post) && status.st_nlink == 1;
        if (scanned.trusted)
            scanned.path_hash = path_hash(scanned.path);
        return scanned;
    }

    void enter_folder(std::string_view name, std::size_t depth)
    {
        std::size_t position = no_class;
        std::string sub_name;
        if (depth == 0) {
            if (!is_reserved_post_folder(name)) {
                position = out_.main_classes.size();
                out_.main_classes.emplace_back(name);
                out_.sub_classes.emplace_back();
                out_.class_posts.emplace_back();
                out_.sub_class_posts.emplace_back();
            }
        } else if (const std::size_t main = class_positions_[0]; main != no_class) {
            sub_name = depth == 1 ? std::string(name) : sub_class_names_[depth - 1] + "/" + std::string(name);
            position = out_.sub_classes[main].size();
            out_.sub_classes[main].push_back(sub_name);
            out_.sub_class_posts[main].emplace_back();
        }
        class_positions_.push_back(position);
        sub_class_names_.push_back(std::move(sub_name));
    }

    void leave_folder()
    {
        class_positions_.pop_back();
        sub_class_names_.pop_back();
    }

    // Appends the post to the catalogue and lists it in its classes.
    void take_post(scanned_post&& post)
    {
        if (!post.is_post)
            return;
        if (out_.post_count() == std::numeric_limits<std::uint32_t>::max())
            throw error_stop(post.path, "more posts than one run can hold");
        const post_id id = post_at(out_.post_count());
        if (!class_positions_.empty() && class_positions_[0] != no_class) {
            const std::size_t main = class_positions_[0];
            out_.class_posts[main].push_back(id);
            for (std::size_t depth = 1; depth < class_positions_.size(); ++depth)
                out_.sub_class_posts[main][class_positions_[depth]].push_back(id);
        }
        if (post.open_error != 0)
            unopened_.push_back(unopened_post{post.path, post.open_error});
        if (post.tags_cut)
            report_tags_cut(post.path);
        if (post.has_status && status_sink != nullptr)
            status_sink(post.path, post.status);
        if (kept_ != nullptr) {
            trusted_.push_back(post.trusted);
            tags_cut_.push_back(post.tags_cut);
            path_hashes_.push_back(post.path_hash);
            kept_ids_.push_back(post.kept_id);
        }
        out_.md_files.push_back(std::move(post.path));
        out_.md_titles.push_back(std::move(post.title));
        out_.md_updates.push_back(std::move(post.update));
        out_.md_dates.push_back(std::move(post.date));
        out_.md_tags.push_back(std::move(post.tags));
    }

    [[noreturn]] void cannot_read(const std::string& path, int error)
    {
        throw error_stop(path, std::strerror(error));
    }

private:
    static scanned_post stat_failed(const post_entry& post, int error)
    {
        if (error != ENOENT) // gone since the listing: passed over
            throw error_stop(post.folder_path + std::string(post.name), std::strerror(error));
        return {};
    }

    // Only a regular file the listing named as one, met by its own path:
    // a link's target, or the file a backslash path names, may change
    // without an event in the folder the post is listed in.
    static bool may_be_trusted(const post_entry& post) { return post.status == nullptr && !post_path_differs(post); }

    bool take_kept(const post_entry& post, scanned_post& scanned) const
    {
        struct path_use;
        std::string& path = per_thread<std::string, path_use>();
        path.assign(post.folder_path);
        path += post.name;
        const std::uint64_t hash = path_hash(path);
        const std::optional<std::size_t> kept = kept_->find(path, hash);
        if (!kept)
            return false;
        scanned.is_post = true;
        scanned.path = path;
        kept_->take(*kept, scanned.title, scanned.update, scanned.date, scanned.tags);
        scanned.tags_cut = kept_->tags_cut(*kept);
        scanned.trusted = true;
        scanned.path_hash = hash;
        scanned.kept_id = static_cast<std::uint32_t>(*kept + 1);
        return true;
    }

    // The post's path, title and update time.
    static void describe(const post_entry& post, std::string update, scanned_post& scanned)
    {
        scanned.is_post = true;
        scanned.update = std::move(update);
        scanned.path.reserve(post.folder_path.size() + post.name.size());
        scanned.path += post.folder_path;
        scanned.path += post.name;
        if (post_path_differs(post))
            slash_transform(scanned.path);
        scanned.title.assign(post.name.substr(0, post.name.size() - 3));
        if (has_backslash(scanned.title))
            slash_transform(scanned.title);
    }

    // The header as a read by post path would find it: a path with a
    // backslash has a post path that names another file, so it is read by
    // that path.
    static void read_header_of(unique_fd fd, int open_error, bool read_by_path, scanned_post& scanned)
    {
        if (read_by_path) {
            fd.reset(::open(scanned.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            open_error = fd ? 0 : errno;
            if (!fd && is_failure_of_the_run(open_error))
                throw error_stop(scanned.path, std::strerror(open_error));
        }
        if (!fd) {
            scanned.open_error = open_error;
            return;
        }
        struct header_use;
        header_buffer& header = per_thread<header_buffer, header_use>();
        read_header_into(fd.get(), scanned.date, header);
        if (is_failure_of_the_run(header.read_error))
            throw error_stop(scanned.path, std::strerror(header.read_error));
        // Exactly as long as it needs to be: a million posts' spare capacity adds up.
        scanned.tags.assign(header.tags.begin(), header.tags.end());
        scanned.tags_cut = header.tags_cut;
        // A read that failed may not fail the next time.
        scanned.trusted = header.read_error == 0;
    }

    post_catalogue& out_;
    kept_posts* kept_;
    std::vector<bool> trusted_;
    std::vector<bool> tags_cut_;
    std::vector<std::uint64_t> path_hashes_;
    std::vector<std::uint32_t> kept_ids_;
    // Per folder on the way to the current entry: its class position
    // (depth 0: the main class, deeper: the sub class) and its sub class name.
    std::vector<std::size_t> class_positions_;
    string_list sub_class_names_;
    std::vector<unopened_post> unopened_;
};

} // namespace

namespace {

std::string as_folder(const std::string& postdir)
{
    std::string folder = postdir;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

void set_post_status_sink(post_status_sink sink)
{
    status_sink = sink;
}

std::vector<unopened_post> scan_post_tree(const std::string& postdir, post_catalogue& catalogue,
                                          std::size_t threads)
{
    catalogue_scan scan(catalogue, nullptr);
    walk_post_tree(as_folder(postdir), scan, threads);
    return scan.take_unopened();
}

bool read_posts_in_place(post_catalogue& catalogue, kept_marks& marks, const std::vector<std::size_t>& posts,
                         std::vector<std::pair<std::size_t, string_list>>& old_tags)
{
    const std::size_t count = catalogue.post_count();
    if (status_sink != nullptr || marks.trusted.size() != count || marks.tags_cut.size() != count ||
        marks.path_hashes.size() != count)
        return false;
    // All are opened before any is changed.
    std::vector<unique_fd> files;
    std::vector<struct stat> statuses(posts.size());
    for (std::size_t i = 0; i < posts.size(); ++i) {
        if (posts[i] >= count)
            return false;
        unique_fd fd(::open(catalogue.md_files[posts[i]].c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (is_failure_of_the_run(errno))
                throw error_stop(catalogue.md_files[posts[i]], std::strerror(errno));
            return false;
        }
        if (status_of_open_file(fd.get(), statuses[i]) != 0 || !S_ISREG(statuses[i].st_mode))
            return false;
        files.push_back(std::move(fd));
    }
    marks.kept_ids.resize(count);
    for (std::size_t p = 0; p < count; ++p)
        marks.kept_ids[p] = static_cast<std::uint32_t>(p + 1);
    old_tags.clear();
    struct header_use;
    header_buffer& header = per_thread<header_buffer, header_use>();
    for (std::size_t i = 0; i < posts.size(); ++i) {
        const std::size_t p = posts[i];
        old_tags.emplace_back(p, std::move(catalogue.md_tags[p]));
        catalogue.md_updates[p] = time_text(statuses[i].st_mtime);
        catalogue.md_dates[p].clear();
        read_header_into(files[i].get(), catalogue.md_dates[p], header);
        if (is_failure_of_the_run(header.read_error))
            throw error_stop(catalogue.md_files[p], std::strerror(header.read_error));
        catalogue.md_tags[p].assign(header.tags.begin(), header.tags.end());
        marks.tags_cut[p] = header.tags_cut;
        // As a scan marks a post read: only what no other link may change unseen.
        const bool trusted = header.read_error == 0 && statuses[i].st_nlink == 1;
        marks.trusted[p] = trusted;
        marks.path_hashes[p] = trusted ? path_hash(catalogue.md_files[p]) : 0;
        marks.kept_ids[p] = 0;
    }
    // Told for every post that has them, in walk order, as a scan tells them.
    for (std::size_t p = 0; p < count; ++p)
        if (marks.tags_cut[p])
            report_tags_cut(catalogue.md_files[p]);
    return true;
}

namespace {

// Lists the folder `relative` below the post folder open at `root` into
// `listing`; false where it cannot be opened or read through.
bool list_walked_folder(int root, const std::string& relative, bool remove_stale_temporaries,
                        folder_listing& listing)
{
    const unique_fd fd = open_walked_folder(root, relative);
    if (!fd)
        return false;
    list_folder(fd.get(), listing, remove_stale_temporaries);
    return listing.error == 0;
}

// An entry the listing could not type from the folder alone (unreadable, or
// one it had to look at: a link, an entry of unknown kind): what it is for
// the catalogue, only the walk's own rules tell, so a re-listing gives up.
bool only_a_walk_judges(const folder_listing& listing, const listed_entry& entry)
{
    return entry.what == listed_entry::kind::unreadable || listing.status_of(entry) != nullptr;
}

// An entry of a folder as the walk meets it: a post, or a folder with posts below it.
struct listing_token {
    bool folder = false;
    std::string_view name;
    bool operator==(const listing_token&) const = default;
};

// The posts and the folders with posts right in `folder`, in the order the
// scan of `catalogue` met them: a folder once, for the run of posts below it.
std::vector<listing_token> tokens_as_scanned(const post_catalogue& catalogue, const std::string& folder)
{
    const std::string prefix = folder + "/";
    std::vector<listing_token> tokens;
    for (const std::string& path : catalogue.md_files) {
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string_view rest = std::string_view(path).substr(prefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            tokens.push_back({false, rest});
            continue;
        }
        const std::string_view name = rest.substr(0, slash);
        if (tokens.empty() || !tokens.back().folder || tokens.back().name != name)
            tokens.push_back({true, name});
    }
    return tokens;
}

// The class folders right in the folder `relative` (below the post folder,
// "" for it) in the order the scan entered them, in `names`; `classed` is
// false where the folder lies in no class. False where the catalogue names
// no class the folder must lie in.
bool class_folders_as_scanned(const post_catalogue& catalogue, std::string_view relative, bool& classed,
                              std::vector<std::string_view>& names)
{
    classed = true;
    names.clear();
    if (relative.empty()) {
        names.assign(catalogue.main_classes.begin(), catalogue.main_classes.end());
        return true;
    }
    const std::size_t slash = relative.find('/');
    const std::string_view main = relative.substr(0, slash);
    if (is_reserved_post_folder(main)) {
        classed = false;
        return true;
    }
    const std::string_view below = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    for (std::size_t m = 0; m < catalogue.main_classes.size(); ++m) {
        if (catalogue.main_classes[m] != main)
            continue;
        for (const std::string& sub : catalogue.sub_classes[m]) {
            std::string_view name(sub);
            if (!below.empty()) {
                if (name.size() <= below.size() || name.compare(0, below.size(), below) != 0 || name[below.size()] != '/')
                    continue;
                name.remove_prefix(below.size() + 1);
            }
            if (name.find('/') == std::string_view::npos)
                names.push_back(name);
        }
        return true;
    }
    return false;
}

} // namespace

bool folders_list_as_scanned(const std::string& postdir, const post_catalogue& catalogue,
                             const std::set<std::string>& folders)
{
    const std::string top = as_folder(postdir);
    const std::string top_name = top.substr(0, top.size() - 1);
    const unique_fd root = open_post_folder(top);
    if (!root)
        return false;
    std::vector<std::string_view> classes;
    for (const std::string& folder : folders) {
        if (folder != top_name && folder.compare(0, top.size(), top) != 0)
            return false;
        const std::string relative = folder == top_name ? std::string() : folder.substr(top.size());
        folder_listing listing;
        if (!list_walked_folder(root.get(), relative, false, listing))
            return false;
        const std::vector<listing_token> scanned = tokens_as_scanned(catalogue, folder);
        std::unordered_set<std::string_view> scanned_folders;
        for (const listing_token& token : scanned)
            if (token.folder)
                scanned_folders.insert(token.name);
        std::vector<listing_token> now;
        std::vector<std::string_view> sub_folders;
        for (const listed_entry& entry : listing.entries) {
            const std::string_view name = listing.name_of(entry);
            if (only_a_walk_judges(listing, entry))
                return false;
            if (entry.what == listed_entry::kind::post) {
                now.push_back({false, name});
                continue;
            }
            sub_folders.push_back(name);
            if (scanned_folders.count(name) != 0)
                now.push_back({true, name});
        }
        if (now != scanned)
            return false;
        bool classed = true;
        if (!class_folders_as_scanned(catalogue, relative, classed, classes))
            return false;
        if (classed) {
            if (relative.empty())
                sub_folders.erase(std::remove_if(sub_folders.begin(), sub_folders.end(), is_reserved_post_folder),
                                  sub_folders.end());
            if (sub_folders != classes)
                return false;
        }
    }
    return true;
}

namespace {

// One folder listed again: where its posts stood in the last scan's walk
// order, and what a walk now meets in it, as post ids of that scan (or, for
// posts it did not have, their names).
struct relisted_folder {
    std::string path;     // "_post/a"
    std::string relative; // "a", "" for the post folder
    std::size_t first = 0; // the last scan's posts below it: [first, last)
    std::size_t last = 0;
    // In the new walk order: a post of the last scan (its id), or one it did
    // not have (no_post, with its name in `names`).
    std::vector<std::uint32_t> walk;
    std::vector<std::string> names;
};

constexpr std::uint32_t no_post = std::numeric_limits<std::uint32_t>::max();

// Lists `folder` again and lays out its walk from the last scan's; false in doubt.
bool relist(int root, const post_catalogue& last, relisted_folder& folder)
{
    folder_listing listing;
    if (!list_walked_folder(root, folder.relative, true, listing))
        return false;
    // The last scan's posts below it, which a walk meets in one run.
    const std::string prefix = folder.path + "/";
    bool seen = false, ended = false;
    std::unordered_map<std::string_view, std::uint32_t> own_posts;
    // The run of posts below each folder in it, in the order met.
    std::vector<std::pair<std::string_view, std::pair<std::size_t, std::size_t>>> sub_runs;
    for (std::size_t p = 0; p < last.post_count(); ++p) {
        const std::string& path = last.md_files[p];
        const bool below = path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
        if (!below) {
            ended = ended || seen;
            continue;
        }
        if (ended)
            return false;
        if (!seen)
            folder.first = p;
        seen = true;
        folder.last = p + 1;
        const std::string_view rest = std::string_view(path).substr(prefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            own_posts.emplace(rest, static_cast<std::uint32_t>(p));
            continue;
        }
        const std::string_view name = rest.substr(0, slash);
        if (!sub_runs.empty() && sub_runs.back().first == name && sub_runs.back().second.second == p)
            sub_runs.back().second.second = p + 1;
        else
            sub_runs.push_back({name, {p, p + 1}});
    }
    // Where nothing stood before, nothing tells where its posts go in the walk.
    if (!seen)
        return false;
    std::size_t next_run = 0;
    std::vector<std::string_view> sub_folders;
    for (const listed_entry& entry : listing.entries) {
        const std::string_view name = listing.name_of(entry);
        if (only_a_walk_judges(listing, entry))
            return false;
        if (entry.what == listed_entry::kind::post) {
            if (const auto own = own_posts.find(name); own != own_posts.end()) {
                folder.walk.push_back(own->second);
            } else {
                folder.walk.push_back(no_post);
                folder.names.emplace_back(name);
            }
            continue;
        }
        sub_folders.push_back(name);
        // The folders with posts below them stand in the order the last walk met them.
        if (next_run < sub_runs.size() && sub_runs[next_run].first == name) {
            for (std::size_t p = sub_runs[next_run].second.first; p < sub_runs[next_run].second.second; ++p)
                folder.walk.push_back(static_cast<std::uint32_t>(p));
            ++next_run;
        } else if (std::any_of(sub_runs.begin(), sub_runs.end(), [name](const auto& run) { return run.first == name; })) {
            return false;
        }
    }
    if (next_run != sub_runs.size())
        return false;
    std::vector<std::string_view> classes;
    bool classed = true;
    if (!class_folders_as_scanned(last, folder.relative, classed, classes))
        return false;
    if (classed && folder.relative.empty())
        sub_folders.erase(std::remove_if(sub_folders.begin(), sub_folders.end(), is_reserved_post_folder),
                          sub_folders.end());
    return !classed || sub_folders == classes;
}

// Per post of the last scan, the classes it stood in: its main class and its
// deepest sub class, or no_class.
struct post_classes {
    std::vector<std::uint32_t> main;
    std::vector<std::uint32_t> deepest;
};

post_classes classes_of_posts(const post_catalogue& last)
{
    constexpr auto none = static_cast<std::uint32_t>(no_class);
    post_classes of{std::vector<std::uint32_t>(last.post_count(), none),
                    std::vector<std::uint32_t>(last.post_count(), none)};
    for (std::size_t m = 0; m < last.class_posts.size(); ++m) {
        for (const post_id post : last.class_posts[m])
            of.main[index_of(post)] = static_cast<std::uint32_t>(m);
        for (std::size_t s = 0; s < last.sub_class_posts[m].size(); ++s) {
            const std::string& name = last.sub_classes[m][s];
            for (const post_id post : last.sub_class_posts[m][s]) {
                std::uint32_t& deepest = of.deepest[index_of(post)];
                if (deepest == none || last.sub_classes[m][deepest].size() < name.size())
                    deepest = static_cast<std::uint32_t>(s);
            }
        }
    }
    return of;
}

// The sub classes of main class `m` that a post of sub class `s` stands in:
// `s` and every one above it.
std::vector<std::uint32_t> sub_class_chain(const post_catalogue& catalogue, std::size_t m, std::size_t s)
{
    std::vector<std::uint32_t> chain;
    const std::string& name = catalogue.sub_classes[m][s];
    for (std::size_t other = 0; other < catalogue.sub_classes[m].size(); ++other) {
        const std::string& above = catalogue.sub_classes[m][other];
        if (above == name || (above.size() < name.size() && name.compare(0, above.size(), above) == 0 &&
                              name[above.size()] == '/'))
            chain.push_back(static_cast<std::uint32_t>(other));
    }
    return chain;
}

} // namespace

bool rescan_folders(const std::string& postdir, const std::set<std::string>& folders, post_catalogue& catalogue,
                    kept_posts& kept, kept_marks& marks, std::vector<unopened_post>& unopened)
{
    const post_catalogue& last = kept.catalogue();
    if (status_sink != nullptr || folders.empty() || kept.serial() == 0 || last.post_count() == 0)
        return false;
    const std::string top = as_folder(postdir);
    const std::string top_name = top.substr(0, top.size() - 1);
    const unique_fd root = open_post_folder(top);
    if (!root)
        return false;
    std::vector<relisted_folder> relisted;
    for (const std::string& path : folders) {
        if (path != top_name && path.compare(0, top.size(), top) != 0)
            return false;
        relisted_folder& folder = relisted.emplace_back();
        folder.path = path;
        folder.relative = path == top_name ? std::string() : path.substr(top.size());
        if (!relist(root.get(), last, folder))
            return false;
    }
    std::sort(relisted.begin(), relisted.end(),
              [](const relisted_folder& a, const relisted_folder& b) { return a.first < b.first; });
    for (std::size_t f = 1; f < relisted.size(); ++f)
        if (relisted[f].first < relisted[f - 1].last)
            return false; // one below another

    // The new walk: the last one's, each relisted folder's run replaced.
    struct walked {
        std::uint32_t last_id; // no_post for a post the last scan did not have
        const relisted_folder* folder;
        std::uint32_t name; // in folder->names, for no_post
    };
    std::vector<walked> walk;
    walk.reserve(last.post_count() + 64);
    std::size_t at = 0;
    for (const relisted_folder& folder : relisted) {
        for (; at < folder.first; ++at)
            walk.push_back({static_cast<std::uint32_t>(at), nullptr, 0});
        std::uint32_t name = 0;
        for (const std::uint32_t id : folder.walk)
            walk.push_back({id, &folder, id == no_post ? name++ : 0});
        at = folder.last;
    }
    for (; at < last.post_count(); ++at)
        walk.push_back({static_cast<std::uint32_t>(at), nullptr, 0});
    if (walk.size() >= std::numeric_limits<std::uint32_t>::max())
        return false;

    // The posts to read: new ones, and those the kept catalogue may not give.
    catalogue_scan scan(catalogue, &kept);
    std::vector<scanned_post> read;
    std::vector<std::size_t> read_at;
    std::unordered_map<std::string, unique_fd> opened_folders;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const walked& w = walk[i];
        if (w.last_id != no_post && kept.usable(w.last_id))
            continue;
        std::string folder_path, name;
        if (w.last_id == no_post) {
            folder_path = w.folder->path + "/";
            name = w.folder->names[w.name];
        } else {
            const std::string& path = last.md_files[w.last_id];
            const std::size_t slash = path.rfind('/');
            folder_path = path.substr(0, slash + 1);
            name = path.substr(slash + 1);
        }
        // A path the scan changed (a backslash in it) names another file: only a walk reads it right.
        if (has_backslash(folder_path) || has_backslash(name))
            return false;
        auto [place, is_new] = opened_folders.try_emplace(folder_path);
        if (is_new) {
            const std::string relative = folder_path.size() > top.size() ? folder_path.substr(top.size(), folder_path.size() - top.size() - 1) : std::string();
            place->second = open_walked_folder(root.get(), relative);
        }
        if (!place->second)
            return false;
        read.push_back(scan.examine_post(post_entry{place->second.get(), name, folder_path, false, nullptr}));
        read_at.push_back(i);
    }

    // The catalogue in the new walk order, with the classes the last scan gave.
    const post_classes classes = classes_of_posts(last);
    catalogue.main_classes = last.main_classes;
    catalogue.sub_classes = last.sub_classes;
    catalogue.class_posts.assign(last.class_posts.size(), {});
    catalogue.sub_class_posts.resize(last.sub_class_posts.size());
    for (std::size_t m = 0; m < last.sub_class_posts.size(); ++m)
        catalogue.sub_class_posts[m].assign(last.sub_class_posts[m].size(), {});
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> chains;
    const auto chain_of = [&](std::size_t m, std::size_t s) -> const std::vector<std::uint32_t>& {
        auto [place, is_new] = chains.try_emplace((static_cast<std::uint64_t>(m) << 32) | s);
        if (is_new)
            place->second = sub_class_chain(last, m, s);
        return place->second;
    };
    // A new post stands in the classes of its folder, which the last scan's
    // posts there tell: the folder had a post below it.
    const auto classes_of_folder = [&](const relisted_folder& folder, std::uint32_t& main, std::uint32_t& deepest) {
        main = static_cast<std::uint32_t>(no_class);
        deepest = static_cast<std::uint32_t>(no_class);
        const std::size_t slash = folder.relative.find('/');
        const std::string_view main_name = std::string_view(folder.relative).substr(0, slash);
        if (folder.relative.empty() || is_reserved_post_folder(main_name))
            return true;
        for (std::size_t m = 0; m < last.main_classes.size(); ++m) {
            if (last.main_classes[m] != main_name)
                continue;
            main = static_cast<std::uint32_t>(m);
            if (slash == std::string::npos)
                return true;
            const std::string_view sub = std::string_view(folder.relative).substr(slash + 1);
            for (std::size_t s = 0; s < last.sub_classes[m].size(); ++s)
                if (last.sub_classes[m][s] == sub) {
                    deepest = static_cast<std::uint32_t>(s);
                    return true;
                }
            return false;
        }
        return false;
    };
    std::vector<std::array<std::uint32_t, 2>> folder_classes(relisted.size());
    for (std::size_t f = 0; f < relisted.size(); ++f)
        if (!classes_of_folder(relisted[f], folder_classes[f][0], folder_classes[f][1]))
            return false;

    // Nothing is taken from the kept catalogue before this point.
    const std::size_t count = walk.size();
    catalogue.md_files.reserve(count);
    catalogue.md_titles.reserve(count);
    catalogue.md_updates.reserve(count);
    catalogue.md_dates.reserve(count);
    catalogue.md_tags.reserve(count);
    marks = kept_marks();
    marks.trusted.reserve(count);
    marks.tags_cut.reserve(count);
    marks.path_hashes.reserve(count);
    marks.kept_ids.reserve(count);
    std::size_t next_read = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const walked& w = walk[i];
        const post_id id = post_at(catalogue.post_count());
        std::uint32_t main = 0, deepest = 0;
        if (next_read < read_at.size() && read_at[next_read] == i) {
            scanned_post& post = read[next_read++];
            if (!post.is_post)
                continue;
            if (post.open_error != 0)
                unopened.push_back(unopened_post{post.path, post.open_error});
            if (post.tags_cut)
                report_tags_cut(post.path);
            marks.trusted.push_back(post.trusted);
            marks.tags_cut.push_back(post.tags_cut);
            marks.path_hashes.push_back(post.path_hash);
            marks.kept_ids.push_back(0);
            catalogue.md_files.push_back(std::move(post.path));
            catalogue.md_titles.push_back(std::move(post.title));
            catalogue.md_updates.push_back(std::move(post.update));
            catalogue.md_dates.push_back(std::move(post.date));
            catalogue.md_tags.push_back(std::move(post.tags));
        } else {
            const std::size_t p = w.last_id;
            if (kept.tags_cut(p))
                report_tags_cut(last.md_files[p]);
            marks.trusted.push_back(true);
            marks.tags_cut.push_back(kept.tags_cut(p));
            marks.path_hashes.push_back(kept.path_hash_of(p));
            marks.kept_ids.push_back(static_cast<std::uint32_t>(p + 1));
            catalogue.md_files.push_back(last.md_files[p]);
            catalogue.md_titles.emplace_back();
            catalogue.md_updates.emplace_back();
            catalogue.md_dates.emplace_back();
            catalogue.md_tags.emplace_back();
            kept.take(p, catalogue.md_titles.back(), catalogue.md_updates.back(), catalogue.md_dates.back(),
                      catalogue.md_tags.back());
        }
        if (w.last_id != no_post) {
            main = classes.main[w.last_id];
            deepest = classes.deepest[w.last_id];
        } else {
            const auto& own = folder_classes[static_cast<std::size_t>(w.folder - relisted.data())];
            main = own[0];
            deepest = own[1];
        }
        if (main == static_cast<std::uint32_t>(no_class))
            continue;
        catalogue.class_posts[main].push_back(id);
        if (deepest != static_cast<std::uint32_t>(no_class))
            for (const std::uint32_t s : chain_of(main, deepest))
                catalogue.sub_class_posts[main][s].push_back(id);
    }
    return true;
}

std::vector<unopened_post> scan_post_tree(const std::string& postdir, post_catalogue& catalogue,
                                          kept_posts& kept, kept_marks& marks, work_pool& pool)
{
    catalogue_scan scan(catalogue, &kept);
    if (kept.size() == 0)
        walk_post_tree(as_folder(postdir), scan, pool.threads());
    else
        walk_post_tree(as_folder(postdir), scan, pool);
    marks.trusted = scan.take_trusted();
    marks.tags_cut = scan.take_tags_cut();
    marks.path_hashes = scan.take_path_hashes();
    marks.kept_ids = scan.take_kept_ids();
    return scan.take_unopened();
}
