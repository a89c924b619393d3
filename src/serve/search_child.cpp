// Both ends of a search child: its run, whose exit status says how it
// ended, and the parent's reading of its document, reaping and killing.
// The processor-time budget is an ITIMER_PROF, which counts every thread of
// the child and ends it with SIGPROF, set to the budget times the threads;
// the memory budget its data limit.
#include "serve/search_child.hpp"

#include "catalogue/site_layout.hpp"
#include "io/file.hpp"
#include "io/memory_budget.hpp"
#include "io/report.hpp"
#include "search/line_match.hpp"
#include "search/search.hpp"
#include "writers/search_xml.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view child_flag = "--search-child";

// The child's exit statuses.
enum child_status : int {
    status_found = 0,
    status_invalid_keyword = 1,
    status_too_complex = 3,
    status_out_of_memory = 4,
    status_bad_command = 5,
};

// What the process holds before the search allocates anything (the program,
// its libraries, the standard streams), and each thread's stack: the limit
// counts them too, and the budget is meant for the matcher.
constexpr std::size_t base_bytes = 32u << 20;

std::size_t stack_bytes()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 8u << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool parse_number(const char* text, std::size_t& value)
{
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    return error == std::errc() && stop == end;
}

// The processor-time budget is per search thread: a budget summed over the
// threads would make the same search fail on more processors, and an ordinary
// search of a million posts takes some ten processor-seconds in all. So the
// budget bounds the search's time on the clock, whatever the processors.
void start_budget(std::size_t milliseconds, std::size_t megabytes, std::size_t threads)
{
    std::signal(SIGPROF, SIG_DFL);
    const std::size_t total = milliseconds * threads;
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(total / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>((total % 1000) * 1000);
    ::setitimer(ITIMER_PROF, &timer, nullptr);
    limit_data_memory(base_bytes + threads * stack_bytes() + (megabytes << 20));
}

// The child's output is framed, one search's bytes from another: a frame
// "K N\n" and N bytes of the document of keyword K (its streamed form, or
// why it is too complex), and at the end of each keyword "K =S\n" with the
// exit status a child of that keyword alone would have had.
void write_frame(std::string& out, std::size_t keyword, std::string_view bytes)
{
    out += std::to_string(keyword);
    out += ' ';
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
}

void write_end_frame(std::string& out, std::size_t keyword, int status)
{
    out += std::to_string(keyword);
    out += " =";
    out += std::to_string(status);
    out += '\n';
}

// The item lines of each keyword as the walk finds them, written in blocks,
// or after a short while when hits are few, so a reader sees a page's hits
// early.
class hit_writer {
public:
    explicit hit_writer(std::size_t keywords) : pending_(keywords, std::string(search_stream_head)) {}

    void add(std::size_t keyword, const std::string& path)
    {
        append_search_item_line(pending_[keyword], path);
        const auto now = std::chrono::steady_clock::now();
        if (pending_[keyword].size() >= block_bytes || now - last_write_ >= longest_delay)
            flush(now);
    }
    // The end of one keyword: its tail or its reason, then its status.
    void end(std::size_t keyword, const std::string& tail, int status)
    {
        pending_[keyword] += tail;
        frame(keyword);
        write_end_frame(out_, keyword, status);
    }
    bool finish()
    {
        flush(std::chrono::steady_clock::now());
        return ok_;
    }

private:
    static constexpr std::size_t block_bytes = 16 * 1024;
    static constexpr auto longest_delay = std::chrono::milliseconds(2);

    void frame(std::size_t keyword)
    {
        if (!pending_[keyword].empty())
            write_frame(out_, keyword, pending_[keyword]);
        pending_[keyword].clear();
    }
    void flush(std::chrono::steady_clock::time_point now)
    {
        for (std::size_t k = 0; k < pending_.size(); ++k)
            frame(k);
        ok_ = ok_ && write_fully(STDOUT_FILENO, out_.data(), out_.size()) == 0;
        out_.clear();
        last_write_ = now;
    }

    std::vector<std::string> pending_;
    std::string out_;
    std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
    bool ok_ = true;
};

search_child_result result_of(int raw, bool over_time, std::string body)
{
    search_child_result result;
    result.body = std::move(body);
    if (WIFSIGNALED(raw)) {
        const int signal = WTERMSIG(raw);
        result.outcome = signal == SIGPROF || signal == SIGXCPU || (signal == SIGKILL && over_time)
                             ? search_outcome::over_budget
                             : search_outcome::failed;
        return result;
    }
    result.outcome = outcome_of_status(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    return result;
}

// How long a child may run on the clock: its processor time on each of its
// threads comes well within this, so only a child that waits on something
// (a stalled disk) meets it.
std::chrono::milliseconds clock_deadline(const search_budget& budget)
{
    return std::max<std::chrono::milliseconds>(4 * budget.processor_time, std::chrono::seconds(5));
}

} // namespace

search_outcome outcome_of_status(int status)
{
    switch (status) {
    case status_found:
        return search_outcome::found;
    case status_invalid_keyword:
        return search_outcome::invalid_keyword;
    case status_too_complex:
        return search_outcome::too_complex;
    case status_out_of_memory:
        return search_outcome::over_budget;
    default:
        return search_outcome::failed;
    }
}

bool is_search_child(int argc, char** argv)
{
    return argc >= 2 && argv[1] == child_flag;
}

int run_search_child(int argc, char** argv)
{
    std::size_t threads = 0;
    std::size_t milliseconds = 0;
    std::size_t megabytes = 0;
    if (argc < 6 || static_cast<std::size_t>(argc - 5) > most_keywords_together || !parse_number(argv[2], threads) ||
        !parse_number(argv[3], milliseconds) || !parse_number(argv[4], megabytes) || threads == 0)
        return status_bad_command;
    // A child outlives no server: it would go on reading the posts for its whole budget.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return status_bad_command;
    const std::vector<std::string> keywords(argv + 5, argv + argc);
    start_budget(milliseconds * keywords.size(), megabytes * keywords.size(), threads);
    try {
        hit_writer out(keywords.size());
        const std::vector<keyword_result> results = search_posts_together(
            std::string(post_dir), keywords, threads,
            [&out](std::size_t keyword, const std::string& path) { out.add(keyword, path); }, false);
        for (std::size_t k = 0; k < results.size(); ++k) {
            const search_result& result = results[k].result;
            if (result.keyword == keyword_state::too_complex)
                out.end(k, result.reason, status_too_complex);
            else
                out.end(k, search_stream_tail(results[k].hit_count, result.seconds),
                        result.keyword == keyword_state::invalid ? status_invalid_keyword : status_found);
        }
        return out.finish() ? status_found : status_bad_command;
    } catch (const matching_failed&) {
        return status_out_of_memory;
    } catch (const std::bad_alloc&) {
        return status_out_of_memory;
    }
}

search_child::search_child(net::any_io_executor executor) : output_(executor), deadline_(executor) {}

search_child::~search_child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void search_child::start(const std::vector<std::string>& keywords, std::size_t threads, const search_budget& budget,
                         callback done, std::function<void(std::string_view)> on_output)
{
    done_ = std::move(done);
    on_output_ = std::move(on_output);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        report("search", std::string("cannot start a search: ") + std::strerror(errno));
        return net::post(output_.get_executor(), [self = shared_from_this()] {
            self->done_({search_outcome::not_started, {}});
        });
    }
    unique_fd read_end(pipe_ends[0]);
    unique_fd write_end(pipe_ends[1]);
    // Room for a burst of hits while this thread serves other sessions, so the
    // child's walk seldom waits for it (the default is 64 KB; a refusal keeps that).
    ::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::string program = "mdindex-serve";
    std::string flag(child_flag);
    std::string thread_text = std::to_string(threads);
    std::string time_text = std::to_string(budget.processor_time.count());
    std::string memory_text = std::to_string(budget.megabytes);
    std::vector<std::string> keyword_texts = keywords;
    std::vector<char*> argv = {program.data(), flag.data(), thread_text.data(), time_text.data(), memory_text.data()};
    for (std::string& keyword : keyword_texts)
        argv.push_back(keyword.data());
    argv.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        pid_ = -1;
        report("search", std::string("cannot start a search: ") + std::strerror(error));
        return net::post(output_.get_executor(), [self = shared_from_this()] {
            self->done_({search_outcome::not_started, {}});
        });
    }
    write_end.reset();
    output_.assign(read_end.release());
    deadline_.expires_after(clock_deadline(budget) * keywords.size());
    deadline_.async_wait([weak = std::weak_ptr<search_child>(shared_from_this())](boost::system::error_code waited) {
        if (auto self = weak.lock(); self && !waited) {
            self->over_time_ = true;
            self->kill_child();
        }
    });
    read_more();
}

void search_child::cancel()
{
    cancelled_ = true;
    kill_child();
}

void search_child::run_behind(bool behind)
{
    // Until it is waited for, the process is ours even when it has ended.
    if (pid_ <= 0)
        return;
    // A priority is a thread's: each of the child's is set.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        int thread = 0;
        const std::string name = task.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), thread).ec == std::errc())
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), behind ? 19 : 0);
    }
}

void search_child::kill_child()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

void search_child::read_more()
{
    const auto room = net::buffer(chunk_.data(), chunk_.size());
    output_.async_read_some(room, [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
        if (self->on_output_)
            self->on_output_(std::string_view(self->chunk_.data(), got));
        else
            self->body_.append(self->chunk_.data(), got);
        if (!error)
            return self->read_more();
        self->finish();
    });
}

// The child closed its output, so it has ended or is ending: the wait is short.
void search_child::finish()
{
    deadline_.cancel();
    boost::system::error_code ignored;
    output_.close(ignored);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (cancelled_)
        return;
    done_(result_of(raw, over_time_, std::move(body_)));
}
