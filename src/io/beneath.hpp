// Opening folders of the site without ever leaving it: a path is resolved
// below a folder descriptor with no symbolic link followed, by the kernel
// where it can (openat2) and otherwise one component at a time.
#pragma once

#include "io/file.hpp"

#include <string_view>

// A relative path's folder ("" for a name alone) and its last component.
std::string_view folder_of_relative(std::string_view relative);
std::string_view name_of_relative(std::string_view relative);

// Opens the folder `relative` below the folder `base` (a descriptor, or
// AT_FDCWD for the working directory) for reading, refusing any symbolic
// link on the way, any ".." and any absolute path. An empty path opens
// `base` itself again. On failure holds nothing and errno is set (ELOOP for
// a link, EXDEV for a path that would leave `base`).
unique_fd open_folder_beneath(int base, std::string_view relative);

// The same, one component at a time with O_NOFOLLOW | O_DIRECTORY: what
// open_folder_beneath falls back to on a kernel without openat2.
unique_fd open_folder_by_components(int base, std::string_view relative);

// Opens the file `relative` below the folder `base` with `flags` (O_RDONLY
// and the like; O_NOFOLLOW and O_CLOEXEC are added), under the same rules:
// no link on the way nor at the end, no "..", nothing absolute.
unique_fd open_file_beneath(int base, std::string_view relative, int flags);

// A folder of the site root (the working directory) for the files written
// there. `_post`, the first component, is the one link followed: the posts
// live wherever the user pointed it. Below it, and for every other path,
// no link is followed. The site root itself ("") is AT_FDCWD, held by no
// descriptor. An absolute path is resolved from "/" with no link followed
// at all (the programs write none; it serves callers that name a folder).
class site_folder {
public:
    site_folder() = default;
    explicit site_folder(unique_fd fd) : fd_(std::move(fd)), is_root_(false) {}
    static site_folder root() { return site_folder(true); }

    // The descriptor to hand to the *at calls, or -1 when the folder could not be opened.
    int get() const;
    explicit operator bool() const { return is_root_ || static_cast<bool>(fd_); }

private:
    explicit site_folder(bool is_root) : is_root_(is_root) {}
    unique_fd fd_;
    bool is_root_ = false;
};

// The name of the folder that holds the posts; the one link followed.
inline constexpr std::string_view post_folder_name = "_post";

// Opens `folder`, a path relative to the site root without a trailing "/".
// On failure the result is false and errno is set.
site_folder open_site_folder(std::string_view folder);
