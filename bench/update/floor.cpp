// The floor an update run is measured against: walk the post tree, stat every
// entry, and read the first three lines of every post, single-threaded. It
// writes nothing and prints the number of posts and of header bytes read.
#include "floor_work.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

unsigned long posts = 0;
unsigned long header_bytes = 0;

void read_post(int folder, const char* name)
{
    const long bytes = read_three_lines(folder, name);
    if (bytes < 0)
        return;
    header_bytes += static_cast<unsigned long>(bytes);
    ++posts;
}

void walk(int folder)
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
            const int inner = ::openat(::dirfd(listing), entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (inner >= 0)
                walk(inner);
        } else if (S_ISREG(info.st_mode) && ends_with_md(entry->d_name)) {
            read_post(::dirfd(listing), entry->d_name);
        }
    }
    ::closedir(listing);
}

} // namespace

int main(int argc, char** argv)
{
    const char* root = argc > 1 ? argv[1] : "_post";
    const int folder = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "floor: %s: %s\n", root, std::strerror(errno));
        return 2;
    }
    walk(folder);
    std::printf("%lu posts, %lu header bytes\n", posts, header_bytes);
    return 0;
}
