// The work of the update floor for one entry, shared by the single-threaded
// floor and the one on all threads, so both measure the same thing.
#pragma once

#include <cstring>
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
