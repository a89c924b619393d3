// The one walk of the post tree, shared by the update's scan and the search.
// It decides what is a folder to enter and what is a post. Folders are
// listed and posts examined on every thread of a work pool; the visitor
// then takes what each post gave in walk order, on the calling thread, so
// the result is the same on one thread or many.
#pragma once

#include "io/file.hpp"
#include "io/work_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// True when `name` is a post's file name: its extension, from the last ".",
// is exactly ".md".
bool has_post_extension(std::string_view name);

// A post the walk met. `name` is NUL-terminated; `folder_path` is the path
// text of its folder, ending in "/".
struct post_entry {
    int folder_fd;
    std::string_view name;
    const std::string& folder_path;
    bool folder_path_has_backslash;
    // The post's status when the walk had to look it up (a link, or a file
    // system that gives no kinds in its listings); null when the listing
    // said it is a regular file.
    const struct stat* status;
};

// One entry of a folder as the walk keeps it: its name lies in the
// listing's `names`, NUL-terminated.
struct listed_entry {
    enum class kind : std::uint8_t { folder, post, unreadable };
    kind what;
    std::uint32_t name_at;
    std::uint32_t name_size;
    int status_at = -1; // where its looked-up status lies, or -1
    int error = 0;      // for an unreadable entry
};

// A folder's entries in the order the file system lists them, each one a
// folder to enter (not a link), a post, or an entry whose kind could not be
// found; `error` is set when the listing broke off there. The names of all
// entries share one buffer, and statuses are kept only for the few entries
// that needed a look-up.
struct folder_listing {
    std::string names;
    std::vector<listed_entry> entries;
    std::vector<struct stat> statuses;
    int error = 0;

    std::string_view name_of(const listed_entry& entry) const
    {
        return std::string_view(names.data() + entry.name_at, entry.name_size);
    }
    const struct stat* status_of(const listed_entry& entry) const
    {
        return entry.status_at < 0 ? nullptr : &statuses[static_cast<std::size_t>(entry.status_at)];
    }
};

// Lists a folder; with `remove_stale_temporaries` it also removes the
// temporary files of runs no longer running that it meets (as after a run
// killed outright), so an update clears every folder it walks for nothing.
void list_folder(int folder_fd, folder_listing& listing, bool remove_stale_temporaries);

// Opens the post folder; a link there is followed, since that is where
// the user keeps the posts.
unique_fd open_post_folder(const std::string& postdir);


// Opens the folder `relative` (a path below the post folder, "" for the post
// folder itself) from `root`, a descriptor of the post folder, following no
// link. On failure holds nothing and errno is set.
unique_fd open_walked_folder(int root, const std::string& relative);

// A Visitor has a type post_result, a constant bool
// removes_stale_temporaries (see list_folder), and
//   post_result examine_post(const post_entry&)   on any thread, concurrently;
//   void enter_folder(std::string_view name, std::size_t depth)   (depth 0:
//       directly in the post folder), then everything inside it, then
//   void leave_folder();
//   void take_post(post_result&&);
//   void cannot_read(const std::string& path, int error)   for a folder that
//       cannot be opened or listed or an entry whose kind cannot be found:
//       throw to stop, or return to pass it over with all inside it;
// the last four on the calling thread, in walk order: depth first, each
// folder's entries in the order the file system lists them, a folder
// before what is inside it. Symbolic links to folders are never entered; a
// link to a regular ".md" file is a post, one that leads nowhere is passed over.
// The work is shared out to `threads` threads, each with its own table of
// descriptors: every task opens the folder it works in from the post folder.
template <class Visitor>
void walk_post_tree(const std::string& postdir, Visitor& visitor, std::size_t threads);

namespace walk_detail {

// How many posts of one folder one task examines.
inline constexpr std::size_t posts_per_task = 64;

template <class Result>
struct walked_folder {
    std::string name;
    std::string path;     // ending in "/"
    std::string relative; // below the post folder, "" for the post folder
    bool path_has_backslash = false;
    std::size_t depth = 0;
    int open_error = 0;
    folder_listing listing;
    std::vector<std::unique_ptr<walked_folder>> folders; // the folder entries, in order
    std::vector<Result> posts;                           // the post entries, in order
};

// The folder of a task, opened again by the task: it was there a moment ago
// when it was listed, so anything but its removal meanwhile stops the walk.
unique_fd reopen_listed_folder(int root, const std::string& relative, const std::string& path);

template <class Visitor, class Folder>
void examine_posts(Visitor& visitor, Folder& folder, int root, std::size_t first, std::size_t last,
                   const std::vector<const listed_entry*>& posts)
{
    const unique_fd fd = reopen_listed_folder(root, folder.relative, folder.path);
    if (!fd)
        return; // removed since it was listed: its posts are gone too
    for (std::size_t i = first; i < last; ++i) {
        const listed_entry& entry = *posts[i];
        folder.posts[i] =
            visitor.examine_post(post_entry{fd.get(), folder.listing.name_of(entry), folder.path,
                                            folder.path_has_backslash, folder.listing.status_of(entry)});
    }
}

// Opens and lists `folder`, then hands its subfolders and chunks of its
// posts to the pool.
template <class Visitor, class Folder>
void walk_folder(Visitor& visitor, work_pool& pool, Folder& folder, int root)
{
    const unique_fd fd = open_walked_folder(root, folder.relative);
    if (!fd) {
        folder.open_error = errno;
        return;
    }
    list_folder(fd.get(), folder.listing, Visitor::removes_stale_temporaries);
    auto posts = std::make_shared<std::vector<const listed_entry*>>();
    for (const listed_entry& entry : folder.listing.entries) {
        if (entry.what == listed_entry::kind::post) {
            posts->push_back(&entry);
        } else if (entry.what == listed_entry::kind::folder) {
            auto& child = *folder.folders.emplace_back(std::make_unique<Folder>());
            child.name = folder.listing.name_of(entry);
            child.path = folder.path + child.name + "/";
            child.relative = folder.relative.empty() ? child.name : folder.relative + "/" + child.name;
            child.path_has_backslash = child.path.find('\\') != std::string::npos;
            child.depth = folder.depth + 1;
        }
    }
    folder.posts.resize(posts->size());
    // Queued first, so run last: the posts of a folder wait while the walk
    // goes deeper.
    for (std::size_t first = 0; first < posts->size(); first += posts_per_task) {
        const std::size_t last = std::min(posts->size(), first + posts_per_task);
        pool.submit([&visitor, &folder, root, posts, first, last] {
            examine_posts(visitor, folder, root, first, last, *posts);
        });
    }
    for (auto& child : folder.folders) {
        Folder* sub = child.get();
        pool.submit([&visitor, &pool, sub, root] { walk_folder(visitor, pool, *sub, root); });
    }
}

template <class Visitor, class Folder>
void visit_in_walk_order(Visitor& visitor, Folder& folder)
{
    std::size_t next_folder = 0;
    std::size_t next_post = 0;
    for (const listed_entry& entry : folder.listing.entries) {
        switch (entry.what) {
        case listed_entry::kind::post:
            visitor.take_post(std::move(folder.posts[next_post++]));
            break;
        case listed_entry::kind::unreadable:
            visitor.cannot_read(folder.path + std::string(folder.listing.name_of(entry)), entry.error);
            break;
        case listed_entry::kind::folder: {
            Folder& sub = *folder.folders[next_folder++];
            if (sub.open_error != 0) {
                visitor.cannot_read(folder.path + sub.name, sub.open_error);
                break;
            }
            visitor.enter_folder(sub.name, folder.depth);
            visit_in_walk_order(visitor, sub);
            visitor.leave_folder();
            break;
        }
        }
    }
    if (folder.listing.error != 0)
        visitor.cannot_read(folder.path.substr(0, folder.path.size() - 1), folder.listing.error);
}

} // namespace walk_detail

template <class Visitor>
void walk_post_tree(const std::string& postdir, Visitor& visitor, std::size_t threads)
{
    using folder = walk_detail::walked_folder<typename Visitor::post_result>;
    folder root;
    root.path = postdir;
    root.path_has_backslash = postdir.find('\\') != std::string::npos;
    const unique_fd root_fd = open_post_folder(postdir);
    if (!root_fd) {
        visitor.cannot_read(postdir.substr(0, postdir.size() - 1), errno);
        return;
    }
    {
        // Made once the post folder is open, so every thread's table has it.
        work_pool pool(threads, descriptor_tables::one_per_thread);
        pool.submit([&] { walk_detail::walk_folder(visitor, pool, root, root_fd.get()); });
        pool.wait();
    }
    if (root.open_error != 0) {
        visitor.cannot_read(postdir.substr(0, postdir.size() - 1), root.open_error);
        return;
    }
    walk_detail::visit_in_walk_order(visitor, root);
}
