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
    count_post(folder, name, posts, header_bytes);
}

void walk(int folder)
{
    walk_entries(folder, walk, read_post);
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
