// The update child. The server keeps no catalogue: each run is a fresh
// `mdindex update`, so a failing or crashing update cannot hurt the server.
// The child inherits standard error, so its lines pass through unchanged.
#include "serve/update_runner.hpp"

#include "io/report.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr auto child_poll = std::chrono::milliseconds(10);
constexpr auto kill_grace = std::chrono::seconds(1);

int spawn_update(const std::string& mdindex)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The listening and connection sockets are not the child's to keep open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string binary = mdindex;
    std::string command = "update";
    char* argv[] = {binary.data(), command.data(), nullptr};
    pid_t pid = -1;
    const bool on_path = mdindex.find('/') == std::string::npos;
    const int error = on_path ? ::posix_spawnp(&pid, binary.c_str(), &actions, nullptr, argv, environ)
                              : ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        report(mdindex, std::string("cannot start the update: ") + std::strerror(error));
        return -1;
    }
    return pid;
}

int exit_status_of(int raw)
{
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

} // namespace

update_runner::update_runner(std::string mdindex, std::string root_name,
                             std::function<void(int)> on_finished, clock::duration quiet,
                             clock::duration longest_wait)
    : mdindex_(std::move(mdindex)), root_name_(std::move(root_name)), on_finished_(std::move(on_finished)),
      quiet_(quiet), longest_wait_(longest_wait), thread_([this] { run_loop(); })
{
}

update_runner::~update_runner()
{
    stop(std::chrono::seconds(5));
}

void update_runner::request()
{
    std::lock_guard lock(mutex_);
    if (stop_until_)
        return;
    const clock::time_point now = clock::now();
    if (!waiting_since_)
        waiting_since_ = now;
    due_ = std::min(now + quiet_, *waiting_since_ + longest_wait_);
    wake_.notify_all();
}

void update_runner::stop(clock::duration grace)
{
    {
        std::lock_guard lock(mutex_);
        if (!stop_until_)
            stop_until_ = clock::now() + grace;
        due_.reset();
        waiting_since_.reset();
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void update_runner::run_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_until_ || due_; });
        if (stop_until_)
            return;
        // Each new change moves the due time; wait until it holds still.
        if (clock::now() < *due_) {
            wake_.wait_until(lock, *due_);
            continue;
        }
        due_.reset();
        waiting_since_.reset();
        lock.unlock();
        run_one_update();
        lock.lock();
    }
}

void update_runner::run_one_update()
{
    const int pid = spawn_update(mdindex_);
    if (pid < 0)
        return;
    const int status = wait_for_child(pid);
    report(root_name_, "update finished with exit status " + std::to_string(status));
    on_finished_(status);
}

// Polls rather than blocks, so a stop can end a child that hangs.
int update_runner::wait_for_child(int pid)
{
    bool terminated = false;
    bool killed = false;
    for (;;) {
        int raw = 0;
        const int done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid)
            return exit_status_of(raw);
        if (done < 0 && errno != EINTR)
            return 128;
        std::optional<clock::time_point> deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = stop_until_;
        }
        const auto now = clock::now();
        if (deadline && now >= *deadline && !terminated) {
            ::kill(pid, SIGTERM);
            terminated = true;
        } else if (deadline && now >= *deadline + kill_grace && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(child_poll);
    }
}
