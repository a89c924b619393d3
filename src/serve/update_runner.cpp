// The update child. The server keeps no catalogue: each run is a fresh
// `mdindex update`, so a failing or crashing update cannot hurt the server.
// The child's standard error comes through a pipe: its warnings pass through
// unchanged, its error lines are told again as the server's own.
#include "serve/update_runner.hpp"

#include "catalogue/site_layout.hpp"
#include "io/file.hpp"
#include "io/report.hpp"
#include "writers/post_list.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr auto child_poll = std::chrono::milliseconds(10);
constexpr auto kill_grace = std::chrono::seconds(1);
// The events of one save (a create and a close, a write and a rename) come
// within a millisecond or two; a leading change waits this long for them.
constexpr auto save_gathering = std::chrono::milliseconds(15);

// What mdindex's status 1 means: the update completed.
constexpr int update_completed = 1;
// The error lines of one run kept to be told again; the rest are counted.
constexpr std::size_t most_error_lines = 20;
// A longer line is cut there: a line is one message, not a file.
constexpr std::size_t longest_line = 16 * 1024;

int spawn_update(const std::string& mdindex, int error_pipe)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, error_pipe, STDERR_FILENO);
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

std::string seconds_text(std::chrono::steady_clock::duration took)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(took).count());
    return text;
}

// "mdindex: PATH: REASON" without the program's name: the child already
// showed every name in it as messages show names.
std::string_view without_program(std::string_view line)
{
    const std::string_view program = "mdindex: ";
    return line.substr(0, program.size()) == program ? line.substr(program.size()) : line;
}

bool is_warning(std::string_view line)
{
    return line.find(": warning: ") != std::string_view::npos;
}

} // namespace

// The child's standard error, split into lines as it comes: a warning is
// passed through at once, an error line is kept for the end of the run.
class child_lines {
public:
    explicit child_lines(unique_fd read_end) : fd_(std::move(read_end)) {}
    int fd() const { return fd_.get(); }

    // Reads what is there; false once the child has closed its end.
    bool read_available()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read_some(fd_.get(), chunk, sizeof chunk);
            if (got == 0) {
                end_line();
                return false;
            }
            if (got < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK ? (end_line(), false) : true;
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] == '\n')
                    end_line();
                else if (partial_.size() < longest_line)
                    partial_ += chunk[i];
            }
        }
    }
    const std::vector<std::string>& errors() const { return errors_; }
    std::size_t errors_not_kept() const { return errors_not_kept_; }

private:
    void end_line()
    {
        if (partial_.empty())
            return;
        if (is_warning(partial_)) {
            partial_ += '\n';
            write_fully(STDERR_FILENO, partial_.data(), partial_.size());
        } else if (errors_.size() < most_error_lines) {
            errors_.push_back(std::move(partial_));
        } else {
            ++errors_not_kept_;
        }
        partial_.clear();
    }

    unique_fd fd_;
    std::string partial_;
    std::vector<std::string> errors_;
    std::size_t errors_not_kept_ = 0;
};

namespace {

// The lines the child wrote before it ended; bounded, since a process the
// child left behind could keep the pipe open.
void read_to_the_end(child_lines& lines)
{
    const auto deadline = std::chrono::steady_clock::now() + kill_grace;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{lines.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0 && !lines.read_available())
            return;
    }
}

// One line for the run: what it did when it completed, else each error line
// it gave, as an error of the server.
void report_run(int status, std::chrono::steady_clock::duration took, const child_lines& lines)
{
    if (status == update_completed) {
        const std::size_t posts = listed_post_count(post_folder_file_path(post_dir, class_list_file_name));
        report("updated", std::to_string(posts) + (posts == 1 ? " post in " : " posts in ") + seconds_text(took) + " s");
        return;
    }
    const std::string what = status == 3 ? "update incomplete" : "update stopped";
    for (const std::string& line : lines.errors())
        report(what, without_program(line));
    if (lines.errors_not_kept() > 0)
        report(what, std::to_string(lines.errors_not_kept()) + " more lines");
    if (lines.errors().empty())
        report(what, "mdindex update ended with exit status " + std::to_string(status));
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
    const bool idle = !running_ && !due_ && (!last_run_end_ || now - *last_run_end_ >= quiet_);
    if (idle) {
        waiting_since_ = now;
        due_ = now + save_gathering;
        leading_ = true;
    } else if (leading_ && due_) {
        // Within the gathering of a leading change: it holds its time.
    } else {
        if (!waiting_since_)
            waiting_since_ = now;
        due_ = std::min(now + quiet_, *waiting_since_ + longest_wait_);
    }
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
        run_ended_.notify_all();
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
        leading_ = false;
        running_ = true;
        lock.unlock();
        run_one_update();
        lock.lock();
        running_ = false;
        last_run_end_ = clock::now();
        ++runs_ended_;
        run_ended_.notify_all();
    }
}

std::uint64_t update_runner::run_now()
{
    std::lock_guard lock(mutex_);
    const clock::time_point now = clock::now();
    due_ = now;
    waiting_since_ = now;
    wake_.notify_all();
    // A run going on now ends first; the one started here ends after it.
    return runs_ended_ + (running_ ? 2 : 1);
}

void update_runner::wait_for_run(std::uint64_t ticket)
{
    std::unique_lock lock(mutex_);
    run_ended_.wait(lock, [&] { return runs_ended_ >= ticket || stop_until_; });
}

void update_runner::run_one_update()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        report(mdindex_, std::string("cannot start the update: ") + std::strerror(errno));
        return;
    }
    unique_fd write_end(ends[1]);
    child_lines lines{unique_fd(ends[0])};
    ::fcntl(lines.fd(), F_SETFL, O_NONBLOCK);
    const auto started = clock::now();
    const int pid = spawn_update(mdindex_, write_end.get());
    // The child holds its own copy: the end of the lines is its exit.
    write_end.reset();
    if (pid < 0)
        return;
    const int status = wait_for_child(pid, lines);
    report_run(status, clock::now() - started, lines);
    on_finished_(status);
}

// Polls rather than blocks, so a stop can end a child that hangs.
int update_runner::wait_for_child(int pid, child_lines& lines)
{
    bool terminated = false;
    bool killed = false;
    for (;;) {
        int raw = 0;
        const int done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            read_to_the_end(lines);
            return exit_status_of(raw);
        }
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
        pollfd ready{lines.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(child_poll.count())) > 0)
            lines.read_available();
    }
}
