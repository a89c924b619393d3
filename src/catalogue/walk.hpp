// The one walk of the post tree, shared by the update's scan and the search.
// It decides what is a folder to enter and what is a post; what to do with
// a post, and with a folder or entry that cannot be read, is the visitor's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

// True when `name` is a post's file name: its extension, from the last ".",
// is exactly ".md".
bool has_post_extension(std::string_view name);

// A post the walk met. `name` is NUL-terminated (it lies in the folder's
// listing); `folder_path` is the path text of its folder, ending in "/".
struct post_entry {
    int folder_fd;
    std::string_view name;
    const std::string& folder_path;
    // The post's status when the walk had to look it up (a link, or a file
    // system that gives no kinds in its listings); null when the listing
    // said it is a regular file.
    const struct stat* status;
};

class post_tree_visitor {
public:
    // A folder the walk enters, after it was opened: depth 0 lies directly
    // in the post folder. Everything inside it follows, then leave_folder.
    virtual void enter_folder(std::string_view name, std::size_t depth) = 0;
    virtual void leave_folder() = 0;
    virtual void visit_post(const post_entry& post) = 0;
    // A folder that cannot be opened or listed, or an entry whose kind
    // cannot be found: throw to stop the walk, or return to pass it over
    // with everything inside it. `path` has no trailing "/".
    virtual void cannot_read(const std::string& path, int error) = 0;

protected:
    ~post_tree_visitor() = default;
};

// Walks `postdir` (a path text ending in "/") depth first, each folder's
// entries in the order the file system lists them, a folder before what is
// inside it. Symbolic links to folders are never entered; a link to a
// regular ".md" file is a post, one that leads nowhere is passed over.
void walk_post_tree(const std::string& postdir, post_tree_visitor& visitor);
