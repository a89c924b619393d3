// Each folder is read with readdir and an entry's kind taken from the
// listing where the file system gives it, so a folder costs no stat and
// only links and entries of unknown kind are looked up.
#include "catalogue/walk.hpp"

#include "io/file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

bool has_post_extension(std::string_view name)
{
    // The last "." of a name ending in ".md" is the one before "md".
    return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

namespace {

struct close_listing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using listing_ptr = std::unique_ptr<DIR, close_listing>;

struct walk_state {
    post_tree_visitor& visitor;
    std::string path; // the current folder's path text, ending in "/"
    std::size_t depth = 0;
};

std::string without_slash(const std::string& folder_path)
{
    return folder_path.substr(0, folder_path.size() - 1);
}

void walk_folder(unique_fd folder, walk_state& walk);

// Opens the folder `name` of the current one without following a link, and
// walks it: it is announced first, then everything inside it.
void enter_folder(int parent_fd, std::string_view name, walk_state& walk)
{
    unique_fd folder(::openat(parent_fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        walk.visitor.cannot_read(walk.path + std::string(name), errno);
        return;
    }
    walk.visitor.enter_folder(name, walk.depth);
    const std::size_t path_length = walk.path.size();
    walk.path += name;
    walk.path += '/';
    ++walk.depth;
    walk_folder(std::move(folder), walk);
    --walk.depth;
    walk.path.resize(path_length);
    walk.visitor.leave_folder();
}

// An entry the listing gave as a link or without a kind: followed, it may
// be a post; a real folder (not a link) of unknown kind is entered.
void look_up_entry(int folder_fd, std::string_view name, unsigned char type, walk_state& walk)
{
    const bool is_link = type == DT_LNK;
    // A link to a folder is never entered, so only a possible post needs a look.
    if (is_link && !has_post_extension(name))
        return;
    struct stat status;
    if (::fstatat(folder_fd, name.data(), &status, 0) != 0) {
        // A link that leads nowhere or in a loop, or an entry gone since the listing.
        if (is_link || errno == ENOENT)
            return;
        walk.visitor.cannot_read(walk.path + std::string(name), errno);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        struct stat own;
        if (!is_link && ::fstatat(folder_fd, name.data(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(own.st_mode))
            enter_folder(folder_fd, name, walk);
        return;
    }
    if (S_ISREG(status.st_mode) && has_post_extension(name))
        walk.visitor.visit_post(post_entry{folder_fd, name, walk.path, &status});
}

void walk_folder(unique_fd folder, walk_state& walk)
{
    listing_ptr listing(::fdopendir(folder.get()));
    if (!listing) {
        walk.visitor.cannot_read(without_slash(walk.path), errno);
        return;
    }
    folder.release(); // the listing owns it now
    const int folder_fd = ::dirfd(listing.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0)
                walk.visitor.cannot_read(without_slash(walk.path), errno);
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        switch (entry->d_type) {
        case DT_DIR:
            enter_folder(folder_fd, name, walk);
            break;
        case DT_REG:
            if (has_post_extension(name))
                walk.visitor.visit_post(post_entry{folder_fd, name, walk.path, nullptr});
            break;
        case DT_LNK:
        case DT_UNKNOWN:
            look_up_entry(folder_fd, name, entry->d_type, walk);
            break;
        default:
            break; // FIFOs, sockets, devices are never posts
        }
    }
}

} // namespace

void walk_post_tree(const std::string& postdir, post_tree_visitor& visitor)
{
    walk_state walk{visitor, postdir};
    unique_fd folder(::open(postdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        visitor.cannot_read(without_slash(postdir), errno);
        return;
    }
    walk_folder(std::move(folder), walk);
}
