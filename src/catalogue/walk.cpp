// Each folder is read with readdir and an entry's kind taken from the
// listing where the file system gives it, so a folder costs no stat and
// only links and entries of unknown kind are looked up.
#include "catalogue/walk.hpp"

#include "catalogue/site_layout.hpp"
#include "io/beneath.hpp"
#include "io/cleanup.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

unique_fd open_post_folder(const std::string& postdir)
{
    return unique_fd(::open(postdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

unique_fd open_walked_folder(int root, const std::string& relative)
{
    // The kernel resolves the whole path with no link followed; a path too
    // long for it (a tree hundreds of folders deep) goes a component at a time.
    constexpr std::size_t longest_path = 3000;
    return relative.size() < longest_path ? open_folder_beneath(root, relative)
                                          : open_folder_by_components(root, relative);
}

namespace walk_detail {

unique_fd reopen_listed_folder(int root, const std::string& relative, const std::string& path)
{
    unique_fd fd = open_walked_folder(root, relative);
    if (!fd && errno != ENOENT)
        throw error_stop(path.substr(0, path.size() - 1), std::strerror(errno));
    return fd;
}

} // namespace walk_detail

namespace {

void add_entry(folder_listing& listing, listed_entry::kind what, std::string_view name)
{
    listing.entries.push_back(listed_entry{what, static_cast<std::uint32_t>(listing.names.size()),
                                           static_cast<std::uint32_t>(name.size())});
    listing.names += name;
    listing.names += '\0';
}

// An entry the listing gave as a link or without a kind: followed, it may
// be a post; a real folder (not a link) of unknown kind is entered.
void look_up_entry(int folder_fd, const char* name, unsigned char type, folder_listing& listing)
{
    const bool is_link = type == DT_LNK;
    // A link to a folder is never entered, so only a possible post needs a look.
    if (is_link && !is_post_name(name))
        return;
    struct stat status;
    if (::fstatat(folder_fd, name, &status, 0) != 0) {
        // A link that leads nowhere or in a loop, or an entry gone since the listing.
        if (is_link || errno == ENOENT)
            return;
        const int error = errno;
        add_entry(listing, listed_entry::kind::unreadable, name);
        listing.entries.back().error = error;
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        struct stat own;
        if (!is_link && ::fstatat(folder_fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode))
            add_entry(listing, listed_entry::kind::folder, name);
        return;
    }
    if (S_ISREG(status.st_mode) && is_post_name(name)) {
        add_entry(listing, listed_entry::kind::post, name);
        listing.entries.back().status_at = static_cast<int>(listing.statuses.size());
        listing.statuses.push_back(status);
    }
}

} // namespace

void list_folder_in_parts(int folder_fd, bool remove_stale_temporaries, std::size_t posts_per_part,
                          const listing_part_sink& take_part)
{
    folder_listing part;
    std::size_t posts = 0;
    const int listed = list_entries(folder_fd, [&](const dirent& entry) {
        const std::size_t before = part.entries.size();
        const std::string_view name = entry.d_name;
        switch (entry.d_type) {
        case DT_DIR:
            add_entry(part, listed_entry::kind::folder, name);
            break;
        case DT_REG:
            if (is_post_name(name))
                add_entry(part, listed_entry::kind::post, name);
            else if (remove_stale_temporaries && name[0] == '.' && is_stale_temporary(name))
                ::unlinkat(folder_fd, entry.d_name, 0);
            break;
        case DT_LNK:
        case DT_UNKNOWN:
            look_up_entry(folder_fd, entry.d_name, entry.d_type, part);
            break;
        default:
            break; // FIFOs, sockets, devices are never posts
        }
        if (part.entries.size() == before || part.entries.back().what != listed_entry::kind::post ||
            ++posts < posts_per_part)
            return;
        take_part(part, false);
        part = folder_listing{};
        posts = 0;
    });
    part.error = listed == 0 ? 0 : errno;
    take_part(part, true);
}

void list_folder(int folder_fd, folder_listing& listing, bool remove_stale_temporaries)
{
    list_folder_in_parts(folder_fd, remove_stale_temporaries, SIZE_MAX,
                         [&listing](folder_listing& whole, bool) { listing = std::move(whole); });
}
