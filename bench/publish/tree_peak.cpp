// Runs a command and writes "WALL_SECONDS MAX_RSS_KB" to a file as `/usr/bin/time -f '%e %M' -o` does, but
// over the command's whole tree: as a subreaper it waits for every process the command leaves
// behind (mdindex-publish does not wait for its children once they have said they are done),
// so the peak is that of the largest of them and the wall ends with the command itself.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "tree_peak: usage: tree_peak OUTPUT_FILE COMMAND [ARG...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
        std::perror("tree_peak: prctl");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t command = ::fork();
    if (command < 0) {
        std::perror("tree_peak: fork");
        return 2;
    }
    if (command == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror("tree_peak: exec");
        ::_exit(127);
    }
    double wall = 0;
    int status = 0;
    for (;;) {
        int raw = 0;
        const pid_t ended = ::wait(&raw);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0)
            break; // no process of the tree is left
        if (ended == command) {
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    struct rusage children;
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%.3f %ld\n", wall, children.ru_maxrss) < 0 || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    return status;
}
