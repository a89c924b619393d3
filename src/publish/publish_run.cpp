// The publish run: check OUT, update the site (the same run as `mdindex
// update`), list what is published, stage the copies on every thread and the
// generated files, then rename them into place and remove what is no longer
// published. Everything that can refuse the run does so before the first
// byte of OUT changes, and a run that fails before its renames leaves OUT as it was.
#include "publish/publish_run.hpp"

#include "catalogue/scan.hpp"
#include "catalogue/site_layout.hpp"
#include "search_index/site_index.hpp"
#include "io/beneath.hpp"
#include "io/cleanup.hpp"
#include "io/config.hpp"
#include "io/left_until_exit.hpp"
#include "io/locations.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "io/work_pool.hpp"
#include "publish/copy.hpp"
#include "publish/front_end.hpp"
#include "publish/generated.hpp"
#include "publish/manifest.hpp"
#include "publish/options.hpp"
#include "publish/out_folder.hpp"
#include "publish/site_files.hpp"
#include "publish/staging.hpp"
#include "update/update_run.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <iostream>
#include <iterator>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

using clock_type = std::chrono::steady_clock;

// How many files of one folder one copy task takes.
constexpr std::size_t files_per_task = 64;
// The share of posts with one modification second from which a checkout is suspected.
constexpr double checkout_share = 0.9;

std::string real_path(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string real(resolved);
    std::free(resolved);
    return real;
}

std::string absolute_path(const std::string& path)
{
    if (!path.empty() && path.front() == '/')
        return path;
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr)
        return path;
    return std::string(here) + "/" + path;
}

void require_site_root(const std::string& root)
{
    struct stat info;
    if (::stat((root + "/" + std::string(config_file_name)).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw error_stop(root, "not a site root (no config.xml)");
}

// The statuses the update's scan took of the posts it opened, handed from
// its child to the publisher in a shared mapping: the publisher then looks
// up no post itself. Only the child writes; the publisher reads the rows the
// count says are written.
struct update_status_row {
    std::uint64_t path_hash;
    std::uint64_t device, inode, size;
    std::int64_t modified_s, modified_ns, changed_s, changed_ns;
};
struct update_statuses {
    // Rows written: the child stores it after each row, the publisher reads
    // it as the rows come, and takes them while the update goes on.
    std::atomic<std::uint64_t> count{0};
    // The update's exit status, stored once its last file is renamed and its
    // lock is gone, before the child ends: giving back an update's memory
    // takes the kernel about a tenth of a no-change update's time, which the
    // publisher then spends on its own work instead of waiting.
    std::atomic<std::int32_t> finished{update_running};
    static constexpr std::int32_t update_running = -1;
    std::uint64_t capacity = 0;
    update_status_row* rows() { return reinterpret_cast<update_status_row*>(this + 1); }
    const update_status_row* rows() const { return reinterpret_cast<const update_status_row*>(this + 1); }
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int32_t>::is_always_lock_free,
              "shared between two processes");
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(int), "a futex word");
static_assert(sizeof(update_statuses) % alignof(update_status_row) == 0);
// Room for this many posts; only the pages written take memory.
constexpr std::uint64_t update_status_capacity = std::uint64_t(1) << 24;

update_statuses* statuses_to_fill = nullptr; // in the update's child

void note_post_status(std::string_view post_path, const post_file_status& status)
{
    update_statuses& to = *statuses_to_fill;
    const std::uint64_t row = to.count.load(std::memory_order_relaxed);
    if (row == to.capacity)
        return;
    to.rows()[row] = {std::hash<std::string_view>{}(post_path),
                      static_cast<std::uint64_t>(status.device),
                      static_cast<std::uint64_t>(status.inode),
                      static_cast<std::uint64_t>(status.size),
                      status.modified.tv_sec,
                      status.modified.tv_nsec,
                      status.changed.tv_sec,
                      status.changed.tv_nsec};
    to.count.store(row + 1, std::memory_order_release);
}

// The publisher waits for the update on `finished` with the kernel's
// futex, shared between the two processes (hence not a private one): it
// wakes at the update's end at once, and between takes of the rows no more
// than once in `pause` (a wake every fifth of a millisecond cost the
// publisher a tenth of its processor time).
int* finished_word(update_statuses& statuses)
{
    return reinterpret_cast<int*>(&statuses.finished);
}

void wake_update_waiter(update_statuses& statuses)
{
    ::syscall(SYS_futex, finished_word(statuses), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void wait_for_update_news(update_statuses& statuses)
{
    const struct timespec pause {0, 2000000};
    ::syscall(SYS_futex, finished_word(statuses), FUTEX_WAIT, update_statuses::update_running, &pause, nullptr, 0);
}

// The mapping the update's child fills, or null when there is none (the
// posts are then looked up by the listing).
update_statuses* map_update_statuses()
{
    const std::size_t bytes = sizeof(update_statuses) + update_status_capacity * sizeof(update_status_row);
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    auto* statuses = new (at) update_statuses();
    statuses->capacity = update_status_capacity;
    return statuses;
}

// The update as `mdindex update` runs it, the same code, in a child process
// made for it: what an update keeps until it ends (its catalogue and lists,
// about the size of the posts' headers) is given back before the copies
// start, so a publish takes no more memory than an update. Its completion
// line is left out, as the publish prints its own summary; its messages name
// this program. No thread runs yet, so the child may do anything; the
// publisher lists the site meanwhile (see plan_site).
pid_t start_update_in_child(update_statuses* statuses)
{
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
        throw error_stop("update", std::string("cannot start: ") + std::strerror(errno));
    if (child == 0) {
        std::cout.rdbuf(nullptr);
        prepare_process_for_runs();
        if (statuses != nullptr) {
            statuses_to_fill = statuses;
            set_post_status_sink(note_post_status);
        }
        const int status = run_reporting_stops("update", [] {
            prepare_site();
            return update_site(update_memory::left_until_exit).status;
        });
        if (statuses != nullptr) {
            statuses->finished.store(status, std::memory_order_release);
            wake_update_waiter(*statuses);
        }
        ::_exit(status);
    }
    return child;
}

// The update's child, waited for when it is gone from the run: a run that
// stops early still ends after its update, which then holds no lock. One
// that has stored its status is not waited for: it has written its last
// file and removed its lock, and the rest of its end, the kernel taking back
// its memory, took the run's end 2-5 ms more.
class update_child {
public:
    update_child(pid_t pid, const update_statuses* statuses) : pid_(pid), statuses_(statuses) {}
    ~update_child()
    {
        int raw = 0;
        while (!reaped_ && !told_its_end_ && ::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    update_child(const update_child&) = delete;
    update_child& operator=(const update_child&) = delete;

    // Whether the update has ended, its exit status in `status` then; with
    // `wait`, once it has. The status the child stores counts as its end:
    // what is left of the child is its memory, which the kernel takes back
    // meanwhile. Throws error_stop for an update ended by a signal.
    bool has_ended(int& status, bool wait)
    {
        if (statuses_ != nullptr) {
            const std::int32_t finished = statuses_->finished.load(std::memory_order_acquire);
            if (finished != update_statuses::update_running) {
                status = finished;
                told_its_end_ = true;
                return true;
            }
        }
        int raw = 0;
        for (;;) {
            const pid_t ended = ::waitpid(pid_, &raw, wait ? 0 : WNOHANG);
            if (ended == pid_)
                break;
            if (ended == 0)
                return false;
            if (errno != EINTR)
                throw error_stop("update", std::strerror(errno));
        }
        reaped_ = true;
        if (WIFSIGNALED(raw))
            throw error_stop("update", std::string("ended by ") + ::strsignal(WTERMSIG(raw)));
        status = WEXITSTATUS(raw);
        return true;
    }

private:
    pid_t pid_;
    const update_statuses* statuses_;
    bool reaped_ = false;
    bool told_its_end_ = false;
};

// The static search index, written by a child forked as the run starts, while this process is
// still small: the index's build then adds its memory to the child's few pages instead of to
// the listing of every file of the site this process holds by the time the index is written.
// The child waits on a socket for the folder to write, ended by a NUL byte (not by the socket's
// end: the copy pool's threads hold copies of its descriptor, each in a table of its own, until
// the pool goes), and ends unasked at the socket's end. It is not waited for: once it has
// answered, or is told no more, it writes nothing, and its end took the run's 0.3-1.4 ms more.
class search_index_child {
public:
    search_index_child()
    {
        int ends[2];
        // A socket, not a pipe: a send to a child gone fails with EPIPE instead of a signal.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw error_stop("search index", std::string("cannot start: ") + std::strerror(errno));
        channel_.reset(ends[0]);
        const unique_fd child_end(ends[1]);
        std::cout.flush();
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child < 0)
            throw error_stop("search index", std::string("cannot start: ") + std::strerror(errno));
        if (child == 0) {
            std::cout.rdbuf(nullptr);
            channel_.reset();
            // Ends with the publisher, whatever ends it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(exit_error_stop);
            ::_exit(serve(child_end.get()));
        }
    }

    ~search_index_child()
    {
        channel_.reset();
    }

    search_index_child(const search_index_child&) = delete;
    search_index_child& operator=(const search_index_child&) = delete;

    // Writes the index in the folder `dir`; false when the child could not (it said why).
    bool write(const std::string& dir)
    {
        for (std::size_t sent = 0; sent <= dir.size();) {
            const ssize_t done = ::send(channel_.get(), dir.c_str() + sent, dir.size() + 1 - sent, MSG_NOSIGNAL);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0)
                throw error_stop("search index", std::string("cannot reach its writer: ") + std::strerror(errno));
            sent += static_cast<std::size_t>(done);
        }
        char answer = 0;
        return read_some(channel_.get(), &answer, 1) == 1 && answer == 'y';
    }

private:
    static int serve(int channel)
    {
        std::string dir;
        char c = 0;
        while (read_some(channel, &c, 1) == 1 && c != '\0')
            dir += c;
        if (c != '\0' || dir.empty())
            return 0; // not asked, or the publisher is gone
        bool ok = false;
        run_reporting_stops("search index", [&] {
            ok = write_site_search_index(dir, thread_count()).ok;
            return 0;
        });
        const char answer = ok ? 'y' : 'n';
        return ::send(channel, &answer, 1, MSG_NOSIGNAL) == 1 ? 0 : exit_error_stop;
    }

    unique_fd channel_;
};

unique_fd open_folder(const std::string& path, const std::string& shown)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throw error_stop(shown, std::strerror(errno));
    return fd;
}

std::string folder_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

using warning_list = std::vector<std::pair<std::string, std::string>>;

// Path order; of two files at one path the front end's first.
bool published_before(const published_file& a, const published_file& b)
{
    const auto rank = [](file_origin origin) { return origin == file_origin::front_end ? 0 : 1; };
    const int by_path = a.path.compare(b.path);
    return by_path != 0 ? by_path < 0 : rank(a.origin) < rank(b.origin);
}

// The folder part of a path in OUT, "" at its top.
std::string_view parent_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Adds the folders of OUT a file at `path` needs, parents first, but where
// they are those of the file before (the files of a folder come together).
struct folder_collector {
    std::vector<std::string> folders;
    std::string_view last;
    void add(std::string_view path)
    {
        const std::string_view own = parent_of(path);
        if (own == last)
            return;
        last = own;
        for (std::string_view folder = own; !folder.empty(); folder = parent_of(folder))
            folders.emplace_back(folder);
    }
    // Every folder once, sorted.
    std::vector<std::string> finish()
    {
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        return std::move(folders);
    }
};

// What settle_files leaves: where the post lists stand among the files,
// and the folders of OUT the files lie in.
struct settled_files {
    std::vector<std::size_t> lists;
    folder_collector folders;
};

// One file per path: a generated file over the front end's, the front end's
// over the site's, each replaced site file named once; no site file below
// the offsets folder (the publisher's own). In one pass, at a file per post:
// the post lists and the folders are noted on the way. `sorted`: the files
// are known to be sorted. A site file dropped is noted in its listed folder's
// record, which names it apart as the manifest lists no file of the site there.
settled_files settle_files(std::vector<published_file>& files, const std::vector<generated_file>& generated,
                           bool sorted, warning_list& warnings, std::vector<listed_folder>& listed)
{
    settled_files settled;
    const std::string offsets_prefix = std::string(list_offsets_folder_name) + "/";
    const auto is_dropped = [&](const published_file& file, const published_file* last_kept) {
        const bool is_generated = std::any_of(generated.begin(), generated.end(),
                                              [&](const generated_file& g) { return g.path == file.path; });
        const bool is_repeat = last_kept != nullptr && last_kept->path == file.path;
        const bool is_offsets =
            file.origin != file_origin::front_end && file.path.compare(0, offsets_prefix.size(), offsets_prefix) == 0;
        if (is_generated || is_repeat || is_offsets) {
            if (file.origin != file_origin::front_end)
                warnings.emplace_back(file.path, "the site's file of this name is replaced by the publisher's own");
            if (file.folder < listed.size()) {
                const std::size_t slash = file.path.rfind('/');
                listed[file.folder].others.push_back(
                    {DT_REG, file.status.inode, file.path.substr(slash == std::string::npos ? 0 : slash + 1)});
            }
            return true;
        }
        return false;
    };
    const auto note = [&](const published_file& file, std::size_t at) {
        if (is_post_list_path(file.path))
            settled.lists.push_back(at);
        settled.folders.add(file.path);
    };
    if (sorted || std::is_sorted(files.begin(), files.end(), published_before)) {
        // In place: a new vector of a file per post costs its pages again.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (is_dropped(files[i], kept == 0 ? nullptr : &files[kept - 1]))
                continue;
            if (kept != i)
                files[kept] = std::move(files[i]);
            note(files[kept], kept);
            ++kept;
        }
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(kept), files.end());
        return settled;
    }
    // Hidden or linked posts came at the end: sorted by index, then moved once.
    std::vector<std::uint32_t> order(files.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t i, std::uint32_t j) { return published_before(files[i], files[j]); });
    std::vector<published_file> kept;
    kept.reserve(files.size());
    for (const std::uint32_t i : order) {
        if (!is_dropped(files[i], kept.empty() ? nullptr : &kept.back())) {
            kept.push_back(std::move(files[i]));
            note(kept.back(), kept.size() - 1);
        }
    }
    files.swap(kept);
    return settled;
}

// Holds SIGINT, SIGTERM and SIGHUP on the calling thread (and the threads
// it starts meanwhile) until release: a stop then waits for the renames
// that put a run in place, instead of leaving OUT half old, half new.
class held_stop_signals {
public:
    held_stop_signals()
    {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&stops, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
    }
    ~held_stop_signals() { release(); }
    held_stop_signals(const held_stop_signals&) = delete;
    held_stop_signals& operator=(const held_stop_signals&) = delete;

    void release() const
    {
        if (!released_) {
            released_ = true;
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }

private:
    sigset_t previous_;
    mutable bool released_ = false;
};

// The copy's threads, started by the first task that needs them: a run
// that finds every file as it was starts none (the start of a thread per
// core, each with a copy of the descriptor table, and their end took a
// tenth of what a no-change publish adds to its update). Started once every
// descriptor the tasks share is open, with the stop signals held: they
// reach the main thread alone, which holds them too while the staged files
// are renamed into place.
class copy_pool {
public:
    work_pool& get()
    {
        if (!pool_) {
            const held_stop_signals holds;
            pool_.emplace(thread_count(), descriptor_tables::one_per_thread);
        }
        return *pool_;
    }
    void wait()
    {
        if (pool_)
            pool_->wait();
    }

private:
    std::optional<work_pool> pool_;
};

// What a publish copies and makes, worked out from the site before OUT is
// opened: its source folders, its files and the generated ones, the folders
// of OUT they need. Held where it stays put: the generated rows point into
// the files.
struct site_plan {
    source_folders sources;
    site_listing listing;
    std::vector<generated_file> generated;
    std::vector<std::string> folders;
    folder_identity out; // the OUT the listing left out
    std::size_t first_offsets = 0; // where the offsets files start among `generated`
    // The posts whose status the update is to give, by the hash of their path:
    // open addressing, `posts_at` the file's place or none.
    std::vector<std::uint64_t> post_hashes;
    std::vector<std::uint32_t> posts_at;
};

constexpr std::uint32_t no_post = UINT32_MAX;
constexpr std::uint32_t two_posts = UINT32_MAX - 1; // two paths of one hash: neither is taken

void index_posts_awaiting_status(site_plan& plan)
{
    const std::vector<published_file>& files = plan.listing.files;
    std::size_t awaiting = 0;
    for (const published_file& file : files)
        awaiting += file.is_post && !file.status_listed && file.folder != published_file::no_folder ? 1 : 0;
    if (awaiting == 0)
        return;
    std::size_t slots = 16;
    while (slots < 2 * awaiting)
        slots *= 2;
    plan.post_hashes.assign(slots, 0);
    plan.posts_at.assign(slots, no_post);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const published_file& file = files[i];
        if (!file.is_post || file.status_listed || file.folder == published_file::no_folder)
            continue;
        const std::uint64_t hash = std::hash<std::string_view>{}(file.path);
        for (std::size_t slot = hash & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
            if (plan.posts_at[slot] == no_post) {
                plan.post_hashes[slot] = hash;
                plan.posts_at[slot] = static_cast<std::uint32_t>(i);
                break;
            }
            if (plan.post_hashes[slot] == hash) {
                plan.posts_at[slot] = two_posts;
                break;
            }
        }
    }
}

// Gives each post awaiting its status the one the update took, where that
// was taken of the same file (the inode the listing saw). A post left
// without is looked up by its copy.
void take_update_statuses(site_plan& plan, const update_statuses& statuses, std::uint64_t first, std::uint64_t last)
{
    if (plan.posts_at.empty())
        return;
    const std::size_t mask = plan.posts_at.size() - 1;
    for (std::uint64_t r = first; r < last; ++r) {
        const update_status_row& row = statuses.rows()[r];
        for (std::size_t slot = row.path_hash & mask; plan.posts_at[slot] != no_post; slot = (slot + 1) & mask) {
            if (plan.post_hashes[slot] != row.path_hash)
                continue;
            if (plan.posts_at[slot] == two_posts)
                break;
            published_file& file = plan.listing.files[plan.posts_at[slot]];
            if (!file.status_listed && file.status.inode == row.inode) {
                file.status = {row.size, row.inode, row.device, row.modified_s, row.modified_ns, row.changed_s,
                               row.changed_ns};
                file.modified = {static_cast<std::time_t>(row.modified_s), static_cast<long>(row.modified_ns)};
                file.status_listed = true;
            }
            break;
        }
    }
}

// Merges the sorted run at the end of `files` from `first_run` on (the front
// end's few files) into the sorted run before it, from the back: only the
// files after the first of the few move, once each, where a merge through a
// buffer takes memory for all of them and moves each twice.
void merge_from_back(std::vector<published_file>& files, std::size_t first_run)
{
    const auto middle = files.begin() + static_cast<std::ptrdiff_t>(first_run);
    std::vector<published_file> few(std::make_move_iterator(middle), std::make_move_iterator(files.end()));
    auto site_end = middle;
    auto out = files.end();
    for (auto next = few.end(); next != few.begin();) {
        if (site_end != files.begin() && published_before(*(next - 1), *(site_end - 1)))
            *--out = std::move(*--site_end);
        else
            *--out = std::move(*--next);
    }
}

std::unique_ptr<site_plan> plan_site(const std::string& root_shown, const std::string& web_dir,
                                     const std::string& root_real, const folder_identity& out,
                                     const publish_manifest& known, bool posts_from_update = false)
{
    const std::string posts_path(post_folder_name);
    struct stat posts_status;
    if (::stat(posts_path.c_str(), &posts_status) != 0 || !S_ISDIR(posts_status.st_mode))
        throw error_stop(posts_path, "no post folder; run mdindex update first");
    auto plan = std::make_unique<site_plan>();
    plan->out = out;
    source_folders& sources = plan->sources;
    sources.root = open_folder(".", root_shown);
    sources.posts = open_folder(posts_path, posts_path);
    sources.front_end = open_folder(web_dir, web_dir);
    sources.root_real = root_real;
    sources.posts_real = real_path(posts_path);
    std::vector<published_file> front_end;
    list_front_end_files(sources, front_end);
    plan->listing = list_site_files(sources, out, thread_count(), front_end.size(), posts_from_update, &known);
    std::vector<published_file>& files = plan->listing.files;
    const std::size_t site_files = files.size();
    std::move(front_end.begin(), front_end.end(), std::back_inserter(files));
    // Two sorted runs, as a rule: merged rather than sorted again.
    const auto middle = files.begin() + static_cast<std::ptrdiff_t>(site_files);
    const bool merged = plan->listing.sorted || std::is_sorted(files.begin(), middle, published_before);
    if (merged)
        merge_from_back(files, site_files);
    plan->generated = generated_files();
    settled_files settled =
        settle_files(files, plan->generated, merged, plan->listing.warnings, plan->listing.folders);
    // After the sorting: each row names its list among `files`, which stays as it is from here on.
    plan->first_offsets = plan->generated.size();
    std::vector<const published_file*> lists;
    lists.reserve(settled.lists.size());
    for (const std::size_t at : settled.lists)
        lists.push_back(&files[at]);
    for (generated_file& offsets : list_offsets_files(lists))
        plan->generated.push_back(std::move(offsets));
    for (const generated_file& g : plan->generated)
        settled.folders.add(g.path);
    plan->folders = settled.folders.finish();
    if (posts_from_update)
        index_posts_awaiting_status(*plan);
    return plan;
}

// The identity of the folder at `path`, or none when there is none.
folder_identity identity_of_path(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};
    return {info.st_dev, info.st_ino};
}

// Prints "N of M files" on a terminal while the copies run longer than a second.
class progress_line {
public:
    progress_line(bool shown, const std::atomic<std::size_t>& done, std::size_t total)
    {
        if (!shown)
            return;
        thread_ = std::thread([this, &done, total] {
            const auto start = clock_type::now();
            std::unique_lock<std::mutex> lock(mutex_);
            while (!finished_) {
                stopped_.wait_for(lock, std::chrono::milliseconds(250));
                if (finished_ || clock_type::now() - start < std::chrono::seconds(1))
                    continue;
                const std::string line = "\rmdindex-publish: " + std::to_string(done.load()) + " of " +
                                         std::to_string(total) + " files";
                write_fully(STDERR_FILENO, line.data(), line.size());
                drawn_ = true;
            }
        });
    }
    ~progress_line() { finish(); }

    void finish()
    {
        if (!thread_.joinable())
            return;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            finished_ = true;
        }
        stopped_.notify_all();
        thread_.join();
        if (drawn_)
            write_fully(STDERR_FILENO, "\r\033[K", 4);
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool finished_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

// What the published files say of this run against the last one, taken in
// one pass over them (a file per post: each pass costs its memory's reading).
struct run_summary {
    std::size_t posts = 0;
    bool posts_as_indexed = true; // every post copied, from the source the manifest records as a post's
    std::size_t copied = 0;
    bool copies_as_recorded = true; // every copied file as the manifest records it
    // The folders of OUT where a file the last publish wrote is not published
    // again, or lost its gzip copy, or a folder of it went: those the removal
    // sweep must list even where the manifest vouches for the rest.
    std::unordered_set<std::string> changed;
    long long checkout_second = 0; // the only second a majority of the copied posts can have
};

// Takes the files into the summary one at a time, each once it is final:
// the copy takes the unchanged ones in the pass that finds them so.
class run_summary_builder {
public:
    void note(const published_file& file)
    {
        const manifest_file* known = file.known;
        if (file.is_post) {
            ++summary_.posts;
            summary_.posts_as_indexed = summary_.posts_as_indexed && file.copied && known != nullptr &&
                                        known->is_post && known->source == file.status;
            if (file.copied)
                vote_for(file.modified.tv_sec);
        }
        if (file.copied) {
            ++summary_.copied;
            summary_.copies_as_recorded = summary_.copies_as_recorded && known != nullptr &&
                                          known->source == file.status && known->has_gzip == file.has_gzip &&
                                          known->is_post == file.is_post &&
                                          known->listed == file.from_listed_folder();
        }
        if (known == nullptr)
            return;
        // A path is published once: no two files name one row of the manifest.
        ++known_rows_;
        known_posts_ += known->is_post ? 1 : 0;
        if (!file.copied || file.has_gzip != known->has_gzip)
            summary_.changed.insert(folder_of(file.path));
    }

    // The same for a file found as the manifest records it (copied, from the
    // source and with the gzip copy the manifest gives): the pass over a
    // file per post takes most of them so.
    void note_as_recorded(const published_file& file)
    {
        const manifest_file& known = *file.known;
        if (file.is_post) {
            ++summary_.posts;
            summary_.posts_as_indexed = summary_.posts_as_indexed && known.is_post;
            vote_for(file.modified.tv_sec);
        }
        ++summary_.copied;
        summary_.copies_as_recorded = summary_.copies_as_recorded && known.is_post == file.is_post &&
                                      known.listed == file.from_listed_folder();
        ++known_rows_;
        known_posts_ += known.is_post ? 1 : 0;
    }

    // Once every file and generated file was noted.
    run_summary finish(const std::vector<published_file>& files, const std::vector<published_file>& made,
                       const publish_manifest& manifest, staging_area& staging)
    {
        std::size_t posts_known = known_posts_;
        if (known_rows_ != manifest.files.size()) {
            // Some file of the last publish is not published again: which, and in what folder.
            std::vector<char> published_again(manifest.files.size(), 0);
            for (const std::vector<published_file>* list : {&files, &made}) {
                for (const published_file& file : *list) {
                    if (file.known != nullptr)
                        published_again[static_cast<std::size_t>(file.known - manifest.files.data())] = 1;
                }
            }
            posts_known = 0;
            for (std::size_t i = 0; i < manifest.files.size(); ++i) {
                posts_known += manifest.files[i].is_post ? 1 : 0;
                if (published_again[i] == 0)
                    summary_.changed.insert(folder_of(manifest.files[i].path));
            }
        }
        summary_.posts_as_indexed = summary_.posts_as_indexed && summary_.posts == posts_known;
        for (const manifest_folder& folder : manifest.folders) {
            if (!folder.path.empty() && staging.find(folder.path) == nullptr)
                summary_.changed.insert(folder_of(folder.path));
        }
        return std::move(summary_);
    }

private:
    // A majority vote for the copied posts' modification second.
    void vote_for(long long second)
    {
        if (lead_ == 0)
            summary_.checkout_second = second, lead_ = 1;
        else
            lead_ += second == summary_.checkout_second ? 1 : static_cast<std::size_t>(-1);
    }

    run_summary summary_;
    std::size_t lead_ = 0;
    std::size_t known_rows_ = 0, known_posts_ = 0;
};

bool is_in_trusted_folder(staging_area& staging, const std::string& path)
{
    const staged_folder* folder = staging.find(folder_of(path));
    return folder != nullptr && folder->trusted;
}

// The same for paths that come a folder at a time (the offsets files, a
// list folder's together): each folder is looked up once.
class trust_by_folder {
public:
    explicit trust_by_folder(staging_area& staging) : staging_(staging) {}
    bool operator()(std::string_view path)
    {
        const std::string_view folder = parent_of(path);
        if (!known_ || folder != folder_) {
            folder_.assign(folder);
            const staged_folder* staged = staging_.find(folder);
            trusted_ = staged != nullptr && staged->trusted;
            known_ = true;
        }
        return trusted_;
    }

private:
    staging_area& staging_;
    std::string folder_;
    bool known_ = false, trusted_ = false;
};

// The copies are cut into tasks of one folder each, and the tasks are handed
// out a folder at a time in turn: threads that create files in one folder
// wait for each other on its lock, so those that run together should each be
// in a folder of their own.
void copy_all(std::vector<published_file>& files, const std::vector<listed_folder>& listed,
              const source_folders& sources, staging_area& staging, copy_pool& pool, write_tally& tally,
              run_summary_builder& summary)
{
    // Where a listed folder's files go in OUT, and whether that folder is as
    // the last publish left it.
    std::vector<char> trusted(listed.size(), 0);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const listed_folder& folder = listed[i];
        std::string out_path = folder.origin == file_origin::posts ? std::string(post_dir) + folder.path : folder.path;
        if (!out_path.empty() && out_path.back() == '/')
            out_path.pop_back();
        const staged_folder* staged = staging.find(out_path);
        trusted[i] = staged != nullptr && staged->trusted ? 1 : 0;
    }
    // A file whose status the listing took and the manifest records, in a
    // folder of OUT as the last publish left it, is there already: taken
    // here, without a task or a system call, and into the summary. The
    // status of a file in a folder where another file may have taken a
    // file's place since is looked up again.
    // The tally is told in steps: a shared count per file cost a tenth of the pass.
    // A few files of trusted folders that no listed folder vouches for (the
    // front end's) are looked up here too: the copy's threads, started for
    // them alone, took longer than their look-ups.
    std::vector<std::uint32_t> left_to_tasks;
    constexpr std::size_t tally_step = 4096;
    constexpr std::size_t looked_up_here = 1024;
    std::size_t unchanged = 0, taken_here = 0, looked_up = 0;
    unique_fd source_dir;
    std::string_view source_folder;
    file_origin source_origin = file_origin::generated;
    for (std::size_t i = 0; i < files.size(); ++i) {
        published_file& file = files[i];
        if (file.status_listed && (file.folder >= listed.size() || listed[file.folder].statuses_doubted))
            file.status_listed = false;
        bool as_recorded = file.status_listed && trusted[file.folder] != 0 && file.known != nullptr &&
                           file.known->source == file.status;
        if (!as_recorded && !file.status_listed && file.known != nullptr && file.origin != file_origin::resolved &&
            looked_up < looked_up_here && is_in_trusted_folder(staging, file.path)) {
            const std::string_view folder = folder_of_relative(file.source_path());
            if (looked_up == 0 || folder != source_folder || file.origin != source_origin) {
                source_dir = open_source_folder(file, sources);
                source_folder = folder;
                source_origin = file.origin;
            }
            ++looked_up;
            as_recorded = source_dir && take_if_as_recorded(file, source_dir.get());
        }
        if (as_recorded) {
            file.copied = true;
            file.has_gzip = file.known->has_gzip;
            unchanged += file.has_gzip ? 2 : 1;
            summary.note_as_recorded(file);
            if (++taken_here % tally_step == 0)
                tally.done.fetch_add(tally_step, std::memory_order_relaxed);
        } else {
            left_to_tasks.push_back(static_cast<std::uint32_t>(i));
        }
    }
    tally.unchanged.fetch_add(unchanged, std::memory_order_relaxed);
    tally.done.fetch_add(taken_here % tally_step, std::memory_order_relaxed);
    // Tasks of up to files_per_task files of one folder; a task's range of
    // files may hold files taken above, which it passes over.
    struct chunk {
        std::size_t first, last;
    };
    std::vector<std::vector<chunk>> folders;
    std::string_view last_folder;
    for (std::size_t next = 0; next < left_to_tasks.size();) {
        const std::size_t first = left_to_tasks[next];
        const std::string_view folder = parent_of(files[first].path);
        std::size_t taken = 1;
        ++next;
        while (next < left_to_tasks.size() && taken < files_per_task &&
               parent_of(files[left_to_tasks[next]].path) == folder) {
            ++taken;
            ++next;
        }
        const std::size_t last = left_to_tasks[next - 1] + 1;
        if (folders.empty() || folder != last_folder)
            folders.emplace_back();
        folders.back().push_back({first, last});
        last_folder = folder;
    }
    // The few left where nothing changed (OUT's own folder is never trusted:
    // the manifest lies there) are copied here, without the threads.
    constexpr std::size_t copied_here = 16;
    const bool on_this_thread = left_to_tasks.size() <= copied_here;
    for (std::size_t round = 0, left = folders.size(); left > 0; ++round) {
        left = 0;
        for (const std::vector<chunk>& chunks : folders) {
            if (round >= chunks.size())
                continue;
            ++left;
            const chunk c = chunks[round];
            const auto copy = [&files, c, &sources, &staging, &tally] {
                copy_published_files(std::span<published_file>(files.data() + c.first, c.last - c.first), sources,
                                     staging, tally);
            };
            if (on_this_thread)
                copy();
            else
                pool.get().submit(copy);
        }
    }
    pool.wait();
    for (const std::uint32_t i : left_to_tasks)
        summary.note(files[i]);
}

// Gives each published file (sorted by path) what the last publish wrote at its path.
void attach_manifest(std::vector<published_file>& files, const publish_manifest& manifest)
{
    auto at = manifest.files.begin();
    for (published_file& file : files) {
        while (at != manifest.files.end() && at->path < file.path)
            ++at;
        file.known = at != manifest.files.end() && at->path == file.path ? &*at : nullptr;
    }
}

// Takes the generated file of row `g` into `file` as OUT holds it, where it
// is made from a file that is as it was at the last publish; false when it
// is to be made.
// `known`: what the manifest holds at its path, if anything; `trusted`:
// tells whether a path's folder of OUT is as the last publish left it.
template <typename Trusted>
bool take_unchanged_generated_file(published_file& file, const generated_file& g, const manifest_file* known,
                                   Trusted&& trusted, write_tally& tally)
{
    file.path = g.path;
    file.origin = file_origin::generated;
    file.known = known;
    if (g.input == nullptr || !g.input->copied)
        return false;
    file.status = g.input->status;
    if (file.known == nullptr || !(file.known->source == file.status) || !trusted(g.path))
        return false;
    file.copied = true;
    file.has_gzip = file.known->has_gzip;
    tally.unchanged.fetch_add(file.has_gzip ? 2 : 1, std::memory_order_relaxed);
    return true;
}

// Makes and writes the generated file of row `g` into `file`, once
// take_unchanged_generated_file has not taken it.
void make_generated_file(published_file& file, const generated_file& g, const published_site& site,
                         staging_area& staging, write_tally& tally)
{
    file.source = g.make(site);
    write_generated_file(file, staging, tally);
}

// The status of the search index's manifest in OUT, which the index writes last.
file_status search_index_status(const out_folder& out)
{
    const std::string path = std::string(search_index_folder_name) + "/manifest.json";
    struct stat info;
    if (::fstatat(out.fd.get(), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return {};
    return status_of(info);
}

// Whether OUT's search index was made from exactly these posts, each as it is now.
bool is_search_index_current(const run_summary& summary, const publish_manifest& manifest,
                             const file_status& index_now)
{
    return index_now.known() && manifest.search_index == index_now && summary.posts_as_indexed;
}

// Whether the manifest already says what this run would write: every folder
// trusted (none came or went), every file as it was, nothing staged or removed.
bool is_manifest_current(const publish_manifest& manifest, staging_area& staging,
                         const std::vector<std::string>& folders, const run_summary& summary,
                         const file_status& index_status)
{
    if (staging.has_staged() || !(manifest.search_index == index_status) || manifest.folders.size() != folders.size())
        return false;
    for (const std::string& folder : folders) {
        if (!staging.find(folder)->trusted)
            return false;
    }
    return summary.copies_as_recorded && summary.copied == manifest.files.size();
}

// The source folders as the manifest records them, by the prefix of their
// files' paths in OUT; none where the posts' own walk ran, as the records
// cannot say what it found.
std::vector<std::pair<std::string, const listed_folder*>> source_records(const site_listing& listing)
{
    std::vector<std::pair<std::string, const listed_folder*>> records;
    if (listing.posts_walked_apart)
        return records;
    records.reserve(listing.folders.size());
    for (const listed_folder& folder : listing.folders) {
        std::string prefix = folder.origin == file_origin::posts ? std::string(post_dir) + folder.path : folder.path;
        records.emplace_back(std::move(prefix), &folder);
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return records;
}

// Whether the manifest's records of the source hold what this run's listing
// found. A folder's status alone is not compared: an update's lock file
// comes and goes in _post/ on every run, and the manifest written again for
// it would cost more than the listing of that one folder it saves. So a
// folder that changed while a publish ran (its update writes into every
// folder the first time) is listed again by the runs after it until a
// change elsewhere has the manifest written again; and a run with nothing
// changed leaves the manifest as it is however long after the last it runs.
bool are_sources_as_recorded(const site_listing& listing, const publish_manifest& manifest)
{
    const auto records = source_records(listing);
    if (records.size() != manifest.sources.size())
        return false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const listed_folder& folder = *records[i].second;
        const manifest_source_folder& known = manifest.sources[i];
        if (records[i].first != known.prefix || folder.regular != known.regular ||
            folder.entries_mark != known.entries_mark || folder.inodes_mark != known.inodes_mark ||
            folder.others.size() != known.others.size())
            return false;
        for (std::size_t j = 0; j < folder.others.size(); ++j) {
            const listed_folder::other_entry& other = folder.others[j];
            if (other.type != known.others[j].type || other.inode != known.others[j].inode ||
                other.name != known.others[j].name)
                return false;
        }
    }
    return true;
}

// What this run left in OUT, for the next: every folder's status (but OUT's
// own, which the manifest's own writing changes), every file's source, and
// what the listing found in each source folder.
void write_manifest(const out_folder& out, const std::vector<std::string>& folders,
                    const std::vector<published_file>& files, const std::vector<published_file>& made,
                    const file_status& index_status, const site_listing& listing)
{
    manifest_writer writer;
    for (const std::string& folder : folders) {
        struct stat info;
        if (::fstatat(out.fd.get(), folder.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            writer.add_folder(folder, status_of(info));
    }
    const auto add = [&](const published_file& file) {
        if (file.copied)
            writer.add_file(file.path, file.status, file.has_gzip, file.is_post, file.from_listed_folder());
    };
    auto a = files.begin();
    auto b = made.begin();
    while (a != files.end() || b != made.end()) {
        if (b == made.end() || (a != files.end() && a->path < b->path))
            add(*a++);
        else
            add(*b++);
    }
    const auto records = source_records(listing);
    if (!records.empty()) {
        writer.set_sources_from(listing.recent_from_s, listing.recent_from_ns);
        for (const auto& [prefix, folder] : records) {
            writer.add_source_folder(prefix, folder->status, folder->regular, folder->entries_mark,
                                     folder->inodes_mark);
            for (const listed_folder::other_entry& other : folder->others)
                writer.add_source_entry(other.type, other.inode, other.name);
        }
    }
    writer.set_search_index(index_status);
    write_whole_output(out.real + "/" + manifest_file_name, writer.finish());
}

void warn_of_checkout_times(const std::vector<published_file>& files, const run_summary& summary,
                            const std::string& root_shown, const std::string& root_real)
{
    // A share of 90% is a majority: only the second the vote found can hold it.
    static_assert(checkout_share > 0.5);
    if (summary.posts < 2 || !is_in_git_work_tree(root_real))
        return;
    std::size_t posts = 0, same = 0;
    for (const published_file& file : files) {
        if (file.is_post && file.copied) {
            ++posts;
            same += file.modified.tv_sec == summary.checkout_second ? 1 : 0;
        }
    }
    if (posts < 2 || static_cast<double>(same) / static_cast<double>(posts) < checkout_share)
        return;
    report_warning(root_shown,
                   "at least 90% of the posts have the same modification time, as after a git clone or "
                   "checkout, so Recent lists them in no real order; run `git restore-mtime` (Debian "
                   "package git-restore-mtime) in the work tree before publishing to give each post "
                   "the time of its last commit");
}

std::string seconds_text(clock_type::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(elapsed).count());
    return text;
}

int run_publish(const publish_options& options)
{
    const auto start = clock_type::now();
    require_site_root(options.root);
    const std::string out_shown = options.out.empty() ? options.root + "/public" : options.out;
    const std::string out_path = absolute_out_path(out_shown);
    const std::string web_dir = absolute_path(find_web_dir());
    require_front_end_libraries(web_dir);
    if (::chdir(options.root.c_str()) != 0)
        throw error_stop(options.root, std::strerror(errno));
    const std::string root_real = real_path(".");
    check_out_folder(out_path, out_shown, root_real, real_path(std::string(post_folder_name)));

    // The site is listed while the update runs; the update changes no folder
    // when nothing changed, and the listing is made again when it did.
    const folder_identity out_before = identity_of_path(out_path);
    update_statuses* const statuses = options.update ? map_update_statuses() : nullptr;
    std::optional<update_child> update;
    if (options.update)
        update.emplace(start_update_in_child(statuses), statuses);
    search_index_child search_writer;
    std::unique_ptr<site_plan> plan;
    // Read first: its records of the source folders spare the listing most
    // of its reading. OUT is not locked yet: the manifest's files are taken
    // below only while its file is the same, and the records of the source
    // hold whoever wrote them, as each is checked against its folder.
    publish_manifest early_manifest;
    try {
        const unique_fd out_now(::open(out_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (out_now)
            early_manifest = read_manifest(out_now.get());
    } catch (const std::exception&) {
        early_manifest = {};
    }
    try {
        plan = plan_site(options.root, web_dir, root_real, out_before, early_manifest, statuses != nullptr);
    } catch (const std::exception&) {
        // Listed again below, once the update has made the site what it will be.
    }
    // Still beside the update; made again below where the listing or the manifest is not kept.
    if (plan)
        attach_manifest(plan->listing.files, early_manifest);
    if (update) {
        int status = 0;
        if (plan && statuses != nullptr) {
            // The posts' statuses are taken as the update's scan gives them, until it has ended.
            std::uint64_t taken = 0;
            for (bool ended = false;;) {
                const std::uint64_t given = std::min(statuses->count.load(std::memory_order_acquire), statuses->capacity);
                if (given > taken) {
                    take_update_statuses(*plan, *statuses, taken, given);
                    taken = given;
                    continue;
                }
                if (ended)
                    break;
                ended = update->has_ended(status, false);
                if (!ended)
                    wait_for_update_news(*statuses);
            }
        } else {
            update->has_ended(status, true);
        }
        if (status == exit_write_failure)
            throw error_stop(options.root, "the update could not write every index file; nothing published");
        if (status != 1)
            return publish_exit_error; // the update has said why
    }
    const std::string config_path(config_file_name);
    const boost::property_tree::ptree config = read_config(config_path);
    const std::string url = site_address(config, config_path);
    // The update had its own check; _post may have changed since.
    check_out_folder(out_path, out_shown, root_real, real_path(std::string(post_folder_name)));
    const out_folder out = open_out_folder(out_path, out_shown);
    remove_leftover_staging(out);
    bool attached = plan != nullptr;
    if (!plan || !(plan->out == out.identity) || !is_listing_current(plan->listing, plan->sources)) {
        // Gone before it is made again (as on every first publish, OUT being new): two listings
        // of a large site at once were the publisher's peak.
        if (plan)
            close_after_exit(plan->listing.posts_entry_changes.release());
        plan.reset();
        plan = plan_site(options.root, web_dir, root_real, out.identity, early_manifest);
        attached = false;
    }
    check_out_folder(out_path, out_shown, root_real, plan->sources.posts_real);
    for (const auto& [path, reason] : plan->listing.warnings)
        report_warning(path, reason);
    const source_folders& sources = plan->sources;
    const site_listing& listing = plan->listing;
    std::vector<published_file>& files = plan->listing.files;
    std::vector<generated_file>& generated = plan->generated;
    const std::vector<std::string>& folders = plan->folders;

    const bool manifest_kept = is_manifest_file_unchanged(out.fd.get(), early_manifest);
    // Moved, the manifest keeps its rows where they were: what the files point to holds.
    auto kept_manifest = std::make_unique<publish_manifest>(manifest_kept ? std::move(early_manifest)
                                                                          : read_manifest(out.fd.get()));
    const publish_manifest& manifest = *kept_manifest;
    if (!attached || !manifest_kept)
        attach_manifest(files, manifest);
    // Everything this run writes waits in the staging folder until all of it is there.
    staging_area staging(out, folders, manifest);
    staging.make_new_folders();

    write_tally tally;
    copy_pool pool;
    run_summary_builder summary_builder;
    {
        progress_line progress(!options.quiet && ::isatty(STDERR_FILENO), tally.done, files.size());
        copy_all(files, listing.folders, sources, staging, pool, tally, summary_builder);
    }
    published_site site{url, config.get<std::string>("config.title", ""), files, sources};
    // The offsets files to make, one per list, are made as tasks, the other rows meanwhile in turn.
    auto made_files = std::make_unique<std::vector<published_file>>(generated.size());
    std::vector<published_file>& made = *made_files;
    // They come in the order of their lists' paths, so their rows of the
    // manifest come nearly in turn, as do their folders.
    std::vector<std::uint32_t> offsets_to_make;
    {
        std::size_t manifest_from = 0;
        trust_by_folder trusted(staging);
        for (std::size_t i = plan->first_offsets; i < generated.size(); ++i) {
            const manifest_file* known = manifest.find_file_from(generated[i].path, manifest_from);
            if (!take_unchanged_generated_file(made[i], generated[i], known, trusted, tally))
                offsets_to_make.push_back(static_cast<std::uint32_t>(i));
        }
    }
    constexpr std::size_t offsets_per_task = 64;
    for (std::size_t first = 0; first < offsets_to_make.size(); first += offsets_per_task) {
        const std::size_t last = std::min(offsets_to_make.size(), first + offsets_per_task);
        pool.get().submit([&, first, last] {
            for (std::size_t k = first; k < last; ++k) {
                const std::uint32_t i = offsets_to_make[k];
                make_generated_file(made[i], generated[i], site, staging, tally);
            }
        });
    }
    try {
        for (std::size_t i = 0; i < plan->first_offsets; ++i) {
            const auto trusted = [&](const std::string& path) { return is_in_trusted_folder(staging, path); };
            if (!take_unchanged_generated_file(made[i], generated[i], manifest.find_file(generated[i].path), trusted,
                                               tally))
                make_generated_file(made[i], generated[i], site, staging, tally);
        }
    } catch (...) {
        // The tasks use what the stop would free: they end first.
        try {
            pool.wait();
        } catch (...) {
        }
        throw;
    }
    pool.wait();
    // Sorted for the removal sweep's look-ups: a site has an offsets file per list.
    std::sort(made.begin(), made.end(), [](const published_file& a, const published_file& b) { return a.path < b.path; });

    // The static search index, beside the site: made again only when a post
    // changed, and then only the pieces a change touches are written.
    const std::string index_name(search_index_folder_name);
    file_status index_status = search_index_status(out);
    for (const published_file& file : made)
        summary_builder.note(file);
    const run_summary summary = summary_builder.finish(files, made, manifest, staging);
    const bool index_current = is_search_index_current(summary, manifest, index_status);
    if (!index_current) {
        if (!search_writer.write(staging.search_index_folder(index_name)))
            throw error_stop(out.shown + "/" + index_name,
                             "the search index could not be written (above); nothing in OUT was changed");
    }

    if (write_failure_count() != 0)
        throw error_stop(out.shown, std::to_string(write_failure_count()) +
                                        " files could not be written (above); nothing in OUT was changed");
    const auto keep = [&](std::string_view path) {
        const auto kept = [&](const std::vector<published_file>& list, std::string_view p, bool gz) {
            const auto at = std::lower_bound(list.begin(), list.end(), p,
                                             [](const published_file& f, std::string_view q) { return f.path < q; });
            return at != list.end() && at->path == p && at->copied && (!gz || at->has_gzip);
        };
        const auto in_made = [&](std::string_view p, bool gz) { return kept(made, p, gz); };
        if (kept(files, path, false) || in_made(path, false))
            return true;
        if (path.size() > 3 && path.substr(path.size() - 3) == ".gz") {
            const std::string_view base = path.substr(0, path.size() - 3);
            return kept(files, base, true) || in_made(base, true);
        }
        return false;
    };
    const std::unordered_set<std::string>& changed = summary.changed;
    const auto may_hold_strays = [&](const std::string& folder) {
        const staged_folder* staged = staging.find(folder);
        return staged == nullptr || !staged->trusted || changed.contains(folder);
    };
    const held_stop_signals commit_holds;
    const bool manifest_current = index_current && changed.empty() &&
                                  is_manifest_current(manifest, staging, folders, summary, index_status) &&
                                  are_sources_as_recorded(listing, manifest);
    // A run stopped while it renames leaves no manifest: the next one looks at every file.
    if (staging.has_staged())
        ::unlinkat(out.fd.get(), manifest_file_name, 0);
    std::size_t removed = staging.commit();
    removed += remove_unpublished(out, folders, keep, may_hold_strays, [&]() -> work_pool& { return pool.get(); });
    commit_holds.release();
    if (!index_current)
        index_status = search_index_status(out);
    if (!manifest_current || removed != 0)
        write_manifest(out, folders, files, made, index_status, listing);

    warn_of_checkout_times(files, summary, options.root, root_real);
    if (!options.quiet) {
        std::cout << "mdindex-publish: " << shown_name(out.shown) << ": " << listing.post_count << " posts, "
                  << tally.written.load() << " files written, " << tally.unchanged.load() << " unchanged, "
                  << removed << " removed, " << tally.bytes.load() << " bytes, "
                  << seconds_text(clock_type::now() - start) << " s\n";
    }
    // A file per post, the manifest's rows: given back with the process, as
    // freeing them one by one costs about as much as this run's look at them.
    close_after_exit(plan->listing.posts_entry_changes.release());
    keep_until_exit(std::move(plan));
    keep_until_exit(std::move(kept_manifest));
    keep_until_exit(std::move(made_files));
    return 0;
}

} // namespace

double largest_same_second_share(std::vector<long long> seconds)
{
    if (seconds.empty())
        return 0;
    std::sort(seconds.begin(), seconds.end());
    std::size_t best = 0;
    for (std::size_t i = 0; i < seconds.size();) {
        std::size_t j = i;
        while (j < seconds.size() && seconds[j] == seconds[i])
            ++j;
        best = std::max(best, j - i);
        i = j;
    }
    return static_cast<double>(best) / static_cast<double>(seconds.size());
}

bool is_in_git_work_tree(const std::string& folder)
{
    for (std::string at = folder; !at.empty();) {
        struct stat info;
        if (::lstat((at == "/" ? std::string("/.git") : at + "/.git").c_str(), &info) == 0)
            return true;
        if (at == "/")
            break;
        const std::size_t slash = at.rfind('/');
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    return false;
}

int publish_main(const std::vector<std::string>& words)
{
    set_program_name("mdindex-publish");
    std::signal(SIGXFSZ, SIG_IGN);
    remove_temporaries_on_signals();
    try {
        const publish_options options = parse_publish_options(words);
        if (options.help) {
            std::cout << publish_usage_text();
            return 0;
        }
        if (options.version) {
            std::cout << "mdindex-publish " MDINDEX_VERSION "\n";
            return 0;
        }
        const int published = run_publish(options);
        // Everything is written: what is left is the exit, whose return of
        // the run's memory no one need wait for.
        std::cout.flush();
        free_memory_after_exit();
        return published;
    } catch (const publish_usage_error& e) {
        report("usage", e.what());
    } catch (const error_stop& e) {
        report(e.path(), e.reason());
    } catch (const std::bad_alloc&) {
        report("mdindex-publish", "out of memory");
    } catch (const std::exception& e) {
        report("mdindex-publish", e.what());
    }
    return publish_exit_error;
}
