// The holder of an ending process's memory: it shares that memory, keeps
// none of its descriptors but those left to it, blocks every signal, and is
// killed as soon as the process that made it ends, so no memory outlives the
// run for long.
#include "io/left_until_exit.hpp"
#include "io/sanitizers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <linux/kcmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of a "Name:\t..." line of /proc/PID/status, "" when there is none.
std::string status_field(pid_t pid, const std::string& name)
{
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

// The descriptors open in process `pid`, each with what it names, in number order.
std::map<int, std::string> open_descriptors(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::map<int, std::string> open;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return {{-1, "unreadable"}};
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        const ssize_t size = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        open[std::stoi(entry->d_name)] = size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "?";
    }
    ::closedir(dir);
    return open;
}

bool read_all(int fd, void* to, std::size_t size)
{
    auto* at = static_cast<char*>(to);
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1)
            return false;
        const ssize_t got = ::read(fd, at, size);
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

TEST(FreeMemoryAfterExit, TheHolderSharesTheMemoryKeepsOnlyTheDescriptorsLeftToItAndEndsWithItsMaker)
{
    if (built_with_thread_sanitizer)
        GTEST_SKIP() << "no holder under ThreadSanitizer";
    // Orphans come to this process, which can then wait for the holder.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL));
    int report[2], go_on[2];
    ASSERT_EQ(0, ::pipe(report));
    ASSERT_EQ(0, ::pipe(go_on));
    const pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
        ::close(report[0]);
        ::close(go_on[1]);
        // A mapping of a size no other one has, to be found in the holder's list.
        void* mark = ::mmap(nullptr, 7 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mark == MAP_FAILED)
            ::_exit(3);
        std::memset(mark, 1, 7 * 4096);
        // Two descriptors left to the holder, given out of order, among others it closes.
        int kept[2], other[2];
        if (::pipe(other) != 0 || ::pipe(kept) != 0)
            ::_exit(6);
        close_after_exit(kept[1]);
        close_after_exit(kept[0]);
        free_memory_after_exit();
        free_memory_after_exit(); // a second call makes no second holder
        const std::string children = read_file("/proc/" + std::to_string(::getpid()) + "/task/" +
                                               std::to_string(::getpid()) + "/children");
        const long mark_at = reinterpret_cast<long>(mark);
        const std::string line = children + "|" + std::to_string(mark_at) + " " + std::to_string(kept[0]) + " " +
                                 std::to_string(kept[1]) + "\n";
        const std::size_t size = line.size();
        if (::write(report[1], &size, sizeof size) != sizeof size ||
            ::write(report[1], line.data(), size) != static_cast<ssize_t>(size))
            ::_exit(4);
        char c = 0;
        if (::read(go_on[0], &c, 1) != 1)
            ::_exit(5);
        std::exit(0);
    }
    ::close(report[1]);
    ::close(go_on[0]);
    std::size_t size = 0;
    ASSERT_TRUE(read_all(report[0], &size, sizeof size));
    ASSERT_LT(size, 4096U);
    std::string line(size, '\0');
    ASSERT_TRUE(read_all(report[0], line.data(), size));
    std::istringstream fields(line);
    pid_t holder = 0;
    std::string others;
    unsigned long mark_at = 0;
    ASSERT_TRUE(fields >> holder) << line;
    std::getline(fields, others, '|');
    EXPECT_EQ(std::string::npos, others.find_first_not_of(' ')) << "one holder only: " << line;
    ASSERT_TRUE(fields >> mark_at) << line;
    int kept[2] = {-1, -1};
    ASSERT_TRUE(fields >> kept[0] >> kept[1]) << line;

    // It empties its descriptor table and blocks the signals as it starts: waited for, briefly.
    const auto blocked = [&] { return std::stoull("0" + status_field(holder, "SigBlk"), nullptr, 16); };
    const auto blocks = [&](int signal_number) { return (blocked() >> (signal_number - 1) & 1) != 0; };
    for (int tries = 0; tries < 500 && (open_descriptors(holder).size() != 2 || !blocks(SIGTERM)); ++tries)
        std::this_thread::sleep_for(10ms);
    const std::map<int, std::string> of_maker = open_descriptors(maker);
    ASSERT_TRUE(of_maker.contains(kept[0]) && of_maker.contains(kept[1]));
    const std::map<int, std::string> left = {{kept[0], of_maker.at(kept[0])}, {kept[1], of_maker.at(kept[1])}};
    EXPECT_EQ(left, open_descriptors(holder)) << "the two left to it, no other";
    EXPECT_GT(of_maker.size(), 4U);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD})
        EXPECT_TRUE(blocks(signal_number)) << ::strsignal(signal_number);
    // One memory, not a copy of it: the kernel compares the two, and the maker's mapping is the holder's.
    EXPECT_EQ(0L, ::syscall(SYS_kcmp, maker, holder, KCMP_VM, 0UL, 0UL)) << std::strerror(errno);
    std::ostringstream mark_hex;
    mark_hex << std::hex << mark_at << "-";
    EXPECT_NE(std::string::npos, read_file("/proc/" + std::to_string(holder) + "/maps").find(mark_hex.str()));

    ASSERT_EQ(1, ::write(go_on[1], "x", 1));
    int raw = 0;
    ASSERT_EQ(maker, ::waitpid(maker, &raw, 0));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    // Killed as its maker ends, then an orphan of this process.
    pid_t ended = 0;
    for (int tries = 0; tries < 1000 && ended == 0; ++tries) {
        ended = ::waitpid(holder, &raw, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(holder, ended) << "the holder outlived its maker";
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
    ::close(report[0]);
    ::close(go_on[1]);
}

} // namespace
