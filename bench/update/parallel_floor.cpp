// The floor of an update on all threads: the single-threaded floor's work
// (walk the post tree, stat every entry, read the first three lines of every
// post) with the folders shared out to threads. It writes nothing and prints
// the number of posts and of header bytes read.
// Usage: parallel_floor [ROOT] [THREADS]   (default: _post, the processors the process may use)
#include "floor_work.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<unsigned long> posts{0};
std::atomic<unsigned long> header_bytes{0};

// Folders still to walk, as open descriptors; `busy` counts the threads
// walking one, so the work is over when both are zero.
std::mutex mutex;
std::condition_variable changed;
std::vector<int> folders;
unsigned busy = 0;

void read_post(int folder, const char* name)
{
    count_post(folder, name, posts, header_bytes);
}

void walk_one(int folder)
{
    walk_entries(
        folder,
        [](int inner) {
            const std::lock_guard lock(mutex);
            folders.push_back(inner);
            changed.notify_one();
        },
        read_post);
}

void work()
{
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [] { return !folders.empty() || busy == 0; });
        if (folders.empty())
            return;
        const int folder = folders.back();
        folders.pop_back();
        ++busy;
        lock.unlock();
        walk_one(folder);
        lock.lock();
        --busy;
        if (busy == 0 && folders.empty())
            changed.notify_all();
    }
}

unsigned processors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* root = argc > 1 ? argv[1] : "_post";
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : processors();
    const int folder = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "parallel_floor: %s: %s\n", root, std::strerror(errno));
        return 2;
    }
    folders.push_back(folder);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < (threads == 0 ? 1 : threads); ++t)
        pool.emplace_back(work);
    for (std::thread& thread : pool)
        thread.join();
    std::printf("%lu posts, %lu header bytes\n", posts.load(), header_bytes.load());
    return 0;
}
