// The process that holds an ending process's memory: it runs in that memory,
// on a stack of its own, and makes system calls only, so it touches nothing
// the ending process still uses, not even errno.
#include "io/left_until_exit.hpp"
#include "io/sanitizers.hpp"

#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr bool may_share_memory = !built_with_thread_sanitizer;

alignas(64) char holder_stack[16 * 1024];

// The descriptors close_after_exit left open, ascending.
int left_open[16];
unsigned left_open_count = 0;

// Each call below either cannot fail or ends the holder; none returns an error
// that would set the errno the ending process shares with it.
__attribute__((no_sanitize("address", "undefined"))) int hold_memory(void* parent)
{
    // Its own copy of the descriptor table, emptied but for those left to
    // it: a reader of the ending process's output sees its end when that
    // process ends. The first call fails alone, on a kernel without it.
    unsigned from = 0;
    for (unsigned i = 0; i < left_open_count; ++i) {
        const auto kept = static_cast<unsigned>(left_open[i]);
        if (kept > from && ::syscall(SYS_close_range, from, kept - 1, 0U) != 0)
            ::syscall(SYS_exit, 0);
        from = kept + 1;
    }
    if (::syscall(SYS_close_range, from, ~0U, 0U) != 0)
        ::syscall(SYS_exit, 0);
    // The kernel's signal set, not libc's: no libc call runs here, as a
    // sanitizer's interceptor of one would use the ending thread's state.
    const unsigned long all = ~0UL;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
    // Gone before the line above: the memory is this process's alone now.
    if (::syscall(SYS_getppid) != reinterpret_cast<long>(parent))
        ::syscall(SYS_exit, 0);
    for (;;)
        ::syscall(SYS_ppoll, nullptr, 0UL, nullptr, nullptr, 0UL);
}

} // namespace

void free_memory_after_exit()
{
    if (!may_share_memory)
        return;
    static bool handed = false;
    if (handed)
        return;
    handed = true;
    // Not CLONE_FILES nor CLONE_SIGHAND: the table it empties and the signals
    // it blocks are its own copies.
    ::clone(hold_memory, holder_stack + sizeof holder_stack, CLONE_VM | SIGCHLD,
            reinterpret_cast<void*>(static_cast<long>(::getpid())));
}

void close_after_exit(int fd)
{
    if (fd < 0)
        return;
    if (left_open_count == sizeof left_open / sizeof left_open[0]) {
        ::close(fd);
        return;
    }
    unsigned at = left_open_count++;
    for (; at > 0 && left_open[at - 1] > fd; --at)
        left_open[at] = left_open[at - 1];
    left_open[at] = fd;
}
