// Processes here are bounded like every run of the tests: the alarm of the
// bounded runs ends a child that hangs, and polls give up after a fixed count.
#include "io_support.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace {

// Only standard input, output and error stay open in a child, whatever the
// test process had open, so a descriptor limit means the same in every run.
void close_descriptors_above_standard_error()
{
    // Closing a number that is not open only fails with an error, which is ignored, so there is no
    // need to find out which ones are in use.
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
}

// Hands the limit to limit_descriptors, which takes no arguments; it must be set before the run
// that uses it starts.
unsigned child_descriptor_limit = 0;

void limit_descriptors()
{
    // Closing comes first because a lower limit leaves descriptors that are already open as they
    // are.
    close_descriptors_above_standard_error();
    const struct rlimit limit {
        child_descriptor_limit, child_descriptor_limit
    };
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(124);
}

} // namespace

background_run::background_run(const fs::path& root, const std::vector<std::string>& args)
{
    const std::string out_path = (capture_.path() / "out").string();
    const std::string err_path = (capture_.path() / "err").string();
    std::vector<std::string> words{MDINDEX_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Empties the stdio buffers first, so that the child does not inherit a copy of output still
    // pending in the test process.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        close_descriptors_above_standard_error();
        // The files are opened before the folder changes, so their paths keep the meaning they had
        // in the parent. The alarm set next survives execv, and its signal gives a status of 128 +
        // 14 = 142.
        if (::chdir(root.c_str()) != 0)
            ::_exit(126);
        ::alarm(run_time_limit);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

background_run::~background_run()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

run_result background_run::wait()
{
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    // Marks the child as reaped, so the destructor does not signal a pid the system may have
    // reused. It also means that wait() may be called only once, as waitpid with -1 would take any
    // child.
    pid_ = -1;
    run_result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = read_file(capture_.path() / "out");
    result.err = read_file(capture_.path() / "err");
    return result;
}

bool waits_for_a_lock(pid_t pid, unsigned seconds)
{
    // A waiter's line reads "N: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF".
    const std::string pid_text = std::to_string(pid);
    // With 10 ms of sleep after each look there are 100 polls to a second, so 5 seconds allow 500.
    for (unsigned poll = 0; poll < seconds * 100; ++poll) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            // The line of a lock that is held has no arrow, so its words stand one place further
            // left and the test on arrow fails.
            std::istringstream words(line);
            std::string number, arrow, kind, advisory, access, holder;
            words >> number >> arrow >> kind >> advisory >> access >> holder;
            if (arrow == "->" && kind == "FLOCK" && holder == pid_text)
                return true;
        }
        // WNOWAIT leaves an ended child to be reaped later by its owner. waitid also returns 0
        // when nothing has ended, so the zeroed si_pid is what tells the cases apart.
        siginfo_t ended {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid)
            return false;
        ::usleep(10000);
    }
    return false;
}

run_result run_with_descriptor_limit(const fs::path& root, const std::vector<std::string>& args, unsigned limit)
{
    child_descriptor_limit = limit;
    return run_bounded(root, args, limit_descriptors);
}

// The old folder is stored before the change, so it is known when the destructor goes back.
working_directory::working_directory(const fs::path& folder) : previous_(fs::current_path())
{
    fs::current_path(folder);
}

working_directory::~working_directory()
{
    // The form with an error code does not throw on failure, as a destructor must not.
    boost::system::error_code ignored;
    fs::current_path(previous_, ignored);
}

file_attributes attributes_of(const fs::path& path)
{
    struct stat info {};
    // A path that cannot be examined gives all zeros. The mask keeps the set-id and sticky bits
    // along with the nine permission bits.
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return {static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid),
            static_cast<unsigned>(info.st_gid)};
}

} // namespace testkit
