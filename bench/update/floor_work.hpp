// The work of the update floor for one entry, shared by the single-threaded
// floor and the one on all threads, so both measure the same thing.
#pragma once

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

inline bool ends_with_md(const char* name)
{
    const std::size_t length = std::strlen(name);
    return length >= 3 && std::strcmp(name + length - 3, ".md") == 0;
}

// Opens the post `name` in `folder` and reads its first three lines, in
// blocks as the header reader does: the bytes taken, or -1 when it cannot
// be opened.
inline long read_three_lines(int folder, const char* name)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    char block[4096];
    int lines = 0;
    long bytes = 0;
    while (lines < 3) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && lines < 3; ++i) {
            ++bytes;
            if (block[i] == '\n')
                ++lines;
        }
    }
    ::close(fd);
    return bytes;
}

// Reads the post's first three lines and counts it and its bytes; a post
// that cannot be opened is not counted.
template <class count>
void count_post(int folder, const char* name, count& posts, count& header_bytes)
{
    const long bytes = read_three_lines(folder, name);
    if (bytes < 0)
        return;
    header_bytes += static_cast<unsigned long>(bytes);
    ++posts;
}

// Lists the folder open at `folder` (and closes it), stats every entry, and
// hands each subfolder, opened, to `on_folder` and each post to `on_post`
// with the folder's descriptor and the post's name.
template <class on_folder_fn, class on_post_fn>
void walk_entries(int folder, on_folder_fn on_folder, on_post_fn on_post)
{
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat info;
        if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            const int inner = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (inner >= 0)
                on_folder(inner);
        } else if (S_ISREG(info.st_mode) && ends_with_md(entry->d_name)) {
            on_post(::dirfd(listing), entry->d_name);
        }
    }
    ::closedir(listing);
}
