// Writes index files through a temporary file and a rename, so a reader sees
// the old file or the new one and a failed write loses nothing on disk.
//
// Most index files of an update come out as they were. Replacing one anyway
// costs a create, a write, a rename and freeing the old file's blocks, which
// on ext4 (data flushed on rename, discard on free) is most of an update run.
// So the new bytes are first compared with the current file, read a block at
// a time, and the temporary file is only made at the first difference,
// starting with the equal bytes copied from the old file. (Comparing in
// mapped windows instead was measured against these reads with
// bench/update/run.sh and was no faster at a million posts.)
//
// Every name is reached through the descriptor of its folder, opened without
// following links, so a folder swapped for a link makes the write fail
// instead of landing outside the site. The folder last used stays open, as
// writers go through the files of one folder after another; a folder moved
// away meanwhile takes those writes along (it was the site's own folder: no
// link is ever followed), and the next folder is opened afresh.
#include "io/per_thread.hpp"
#include "io/output_file.hpp"

#include "io/cleanup.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t flush_threshold = output_block_size;

struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const file_identity&) const = default;
};

bool identity_of(int folder, file_identity& identity)
{
    struct stat info;
    const int result = folder == AT_FDCWD ? ::stat(".", &info) : status_of_open_file(folder, info);
    if (result != 0)
        return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

// The folders whose stale temporary files this process has removed already.
struct swept_folders {
    std::mutex lock;
    std::set<file_identity> identities;
};

swept_folders& the_swept_folders()
{
    static swept_folders swept;
    return swept;
}

// The folder a thread last wrote in. Each thread keeps its own, so writers
// on many threads neither wait for one another to look it up nor take it
// from one another when they write in different folders. A relative path
// names another folder once the working directory changes, so the working
// directory is part of the key.
struct folder_cache {
    std::string path;
    file_identity working_directory;
    std::uint64_t run = 0;
    std::shared_ptr<const site_folder> folder;
};

// Counts the runs a process that goes on has begun: a folder opened in an
// earlier run may have been renamed since, and its path now names another.
std::atomic<std::uint64_t> runs_begun{0};

// The first time a run writes in the site root it also clears away what
// runs stopped without a chance to clean up left there. The post folders
// are cleared by the update's walk, which lists them anyway; the root is
// where searches, which walk no further, write.
void sweep_once(const site_folder& folder)
{
    if (folder.get() != AT_FDCWD)
        return;
    file_identity identity;
    if (!identity_of(folder.get(), identity))
        return;
    swept_folders& swept = the_swept_folders();
    const std::lock_guard<std::mutex> guard(swept.lock);
    if (swept.identities.insert(identity).second)
        remove_stale_temporaries(folder.get());
}

// The open folder `path`, or a false one with errno set.
std::shared_ptr<const site_folder> folder_for(const std::string& path)
{
    struct cache_use;
    folder_cache& cache = per_thread<folder_cache, cache_use>();
    file_identity working_directory;
    if (!identity_of(AT_FDCWD, working_directory))
        return std::make_shared<const site_folder>();
    const std::uint64_t run = runs_begun.load(std::memory_order_acquire);
    if (cache.folder && cache.path == path && cache.working_directory == working_directory && cache.run == run)
        return cache.folder;
    // Let go of the last folder before opening the next: a process short of
    // descriptors then needs no more than the write itself.
    cache.folder.reset();
    auto folder = std::make_shared<const site_folder>(open_site_folder(path));
    if (!*folder)
        return folder;
    sweep_once(*folder);
    cache.path = path;
    cache.working_directory = working_directory;
    cache.run = run;
    cache.folder = folder;
    return folder;
}

void fail(output_file& file, const char* step, int error)
{
    if (file.error == 0) {
        file.error = error;
        file.failed_step = step;
    }
}

void write_all(output_file& file, const char* data, std::size_t size)
{
    if (file.error != 0)
        return;
    if (write_fully(file.fd.get(), data, size) != 0)
        fail(file, "write", errno);
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
ssize_t read_at(const unique_fd& fd, char* data, std::size_t size, std::size_t offset)
{
    return pread_fully(fd.get(), data, size, static_cast<off_t>(offset));
}

// Where the temporary file lies and what the finished file is called there:
// the target's folder and name, or the staging place the caller chose.
int temporary_folder(const output_file& file)
{
    return file.open_staged_folder ? file.staged_folder.get() : file.folder->get();
}

const std::string& finished_name(const output_file& file)
{
    return file.open_staged_folder ? file.staged_name : file.name;
}

// The staging folder of a staged file, asked for when the first byte differs.
bool open_staged_folder(output_file& file)
{
    if (!file.open_staged_folder || file.staged_folder)
        return true;
    file.staged_folder = file.open_staged_folder();
    return static_cast<bool>(file.staged_folder);
}

void discard_temporary(output_file& file)
{
    file.fd.reset();
    if (!file.temporary.empty())
        ::unlinkat(temporary_folder(file), file.temporary.c_str(), 0);
    forget_on_signal(std::exchange(file.temporary_ticket, -1));
    file.temporary.clear();
}

// A replaced file keeps its permissions, and its owner and group where this
// process may give them (EPERM when it may not, which is no failure).
void pass_on_old_attributes(output_file& file)
{
    if (!file.has_old_file)
        return;
    // chown first: it may clear the set-user-ID and set-group-ID bits.
    if (::fchown(file.fd.get(), file.old_owner, file.old_group) != 0 && errno != EPERM)
        fail(file, "chown", errno);
    else if (::fchmod(file.fd.get(), file.old_mode & 07777) != 0)
        fail(file, "chmod", errno);
}

// Whether an unnamed file can be linked in by its /proc name: the kernel
// and file system make O_TMPFILE files, and /proc is there.
bool can_link_unnamed_files()
{
    static const bool can = ::access("/proc/thread-self/fd", F_OK) == 0;
    return can;
}

// Where nothing stands at the target yet, the new file is made without a
// name and linked in once it is whole: one change to the folder instead of a
// create and a rename, which on a folder that many threads write in are
// where they wait for each other; and a stopped run leaves nothing behind.
bool create_unnamed(output_file& file)
{
    if (!file.may_be_unnamed || file.has_old_file || !can_link_unnamed_files())
        return false;
    file.fd.reset(::openat(temporary_folder(file), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    file.unnamed = static_cast<bool>(file.fd);
    return file.unnamed;
}

// Links the unnamed file in at the target. Should a file have come to the
// name meanwhile, it is replaced, as a rename would.
int link_unnamed(output_file& file)
{
    const int folder = temporary_folder(file);
    const std::string& final_name = finished_name(file);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/thread-self/fd/%d", file.fd.get());
    if (::linkat(AT_FDCWD, path, folder, final_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    const std::string name = next_temporary_name();
    const int ticket = remove_on_signal(folder, name);
    int error = 0;
    if (::linkat(AT_FDCWD, path, folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        error = errno;
    else if (::renameat(folder, name.c_str(), folder, final_name.c_str()) != 0) {
        error = errno;
        ::unlinkat(folder, name.c_str(), 0);
    }
    forget_on_signal(ticket);
    return error;
}

bool create_temporary(output_file& file)
{
    if (!open_staged_folder(file)) {
        fail(file, "stage", errno);
        return false;
    }
    if (create_unnamed(file))
        return true;
    const int folder = temporary_folder(file);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = next_temporary_name();
        // Remembered before it exists, so a signal between the two cannot leave it.
        const int ticket = remove_on_signal(folder, name);
        if (!begin_creating()) {
            // A stop signal is being handled: the process ends in a moment.
            forget_on_signal(ticket);
            errno = EINTR;
            break;
        }
        file.fd.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        const int create_error = errno;
        end_creating();
        errno = create_error;
        if (file.fd) {
            file.temporary = name;
            file.temporary_ticket = ticket;
            pass_on_old_attributes(file);
            return true;
        }
        const int error = errno;
        forget_on_signal(ticket);
        errno = error;
        if (errno != EEXIST)
            break;
    }
    fail(file, "create", errno);
    return false;
}

// Appends `from`'s bytes [offset, offset + size) to the new file inside the
// kernel; returns how many, 0 where the file system cannot copy so (another
// kind, or none that copies between files) and nothing failed.
std::size_t copy_in_kernel(output_file& file, int from, std::size_t offset, std::size_t size)
{
    std::size_t copied = 0;
    while (copied < size && file.error == 0) {
        loff_t at = static_cast<loff_t>(offset + copied);
        const ssize_t got = ::copy_file_range(from, &at, file.fd.get(), nullptr, size - copied, 0);
        if (got > 0) {
            copied += static_cast<std::size_t>(got);
        } else if (got == 0) {
            fail(file, "read", EIO); // the old file is shorter than it was
        } else if (errno == EINTR) {
            continue;
        } else if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            break;
        } else {
            fail(file, "copy", errno);
        }
    }
    return copied;
}

// The bytes differ from the old file's after `same_bytes`: from here on the
// new file is written, beginning with the equal part taken from the old one.
//
// The kernel copies the equal part from file to file (copy_file_range),
// which spares the trip of a long list's bytes through this process; where
// it cannot (another kind of file system), they are read and written.
void start_writing(output_file& file)
{
    if (create_temporary(file)) {
        const std::size_t copied = copy_in_kernel(file, file.old_fd.get(), 0, file.same_bytes);
        if (copied == file.same_bytes || file.error != 0) {
            file.old_fd.reset();
            return;
        }
        const std::size_t block_size = std::max<std::size_t>(1, std::min(flush_threshold, file.same_bytes));
        const std::unique_ptr<char[]> block(new char[block_size]);
        for (std::size_t done = 0; done < file.same_bytes && file.error == 0;) {
            const std::size_t want = std::min(block_size, file.same_bytes - done);
            const ssize_t got = read_at(file.old_fd, block.get(), want, done);
            if (got != static_cast<ssize_t>(want)) {
                fail(file, "read", got < 0 ? errno : EIO);
                break;
            }
            write_all(file, block.get(), want);
            done += want;
        }
    }
    file.old_fd.reset();
}

// Reads the old file's next bytes after the equal ones into a buffer as
// large as the old file was (one compare window at most), not cleared first: most
// index files are small, and an update compares thousands of them.
bool read_old_window(output_file& file)
{
    if (file.old_window == nullptr) {
        // One byte over the old size, so a file grown since shows as longer.
        file.old_window_capacity = std::min(compare_window_size, file.old_size + 1);
        file.old_window.reset(new char[file.old_window_capacity]);
    }
    const ssize_t got = read_at(file.old_fd, file.old_window.get(), file.old_window_capacity, file.same_bytes);
    file.old_window_start = file.same_bytes;
    file.old_window_size = got > 0 ? static_cast<std::size_t>(got) : 0;
    file.old_window_ends_file = got >= 0 && static_cast<std::size_t>(got) < file.old_window_capacity;
    return got > 0;
}

// Compares `bytes` with the old file's next bytes and takes the equal part
// off their front. False at the first difference, or where the old file ends.
bool consume_equal_bytes(output_file& file, std::string_view& bytes)
{
    while (!bytes.empty()) {
        const std::size_t window_end = file.old_window_start + file.old_window_size;
        if (file.same_bytes == window_end) {
            if (!read_old_window(file))
                return false;
            continue;
        }
        const std::size_t offset = file.same_bytes - file.old_window_start;
        const std::size_t length = std::min(bytes.size(), file.old_window_size - offset);
        if (std::memcmp(file.old_window.get() + offset, bytes.data(), length) != 0)
            return false;
        file.same_bytes += length;
        bytes.remove_prefix(length);
    }
    return true;
}

// Hands a block of the new file on: compared while it still equals the old
// file, written from the first difference on.
void put_block(output_file& file, std::string_view bytes)
{
    if (bytes.empty() || file.error != 0)
        return;
    if (file.old_fd) {
        if (consume_equal_bytes(file, bytes))
            return;
        start_writing(file);
    }
    if (file.fd)
        write_all(file, bytes.data(), bytes.size());
}

void flush_buffer(output_file& file)
{
    put_block(file, file.buffer);
    file.buffer.clear();
}

bool old_file_ends_at(output_file& file, std::size_t size)
{
    if (size < file.old_window_start + file.old_window_size)
        return false;
    if (file.old_window_ends_file)
        return true;
    char extra;
    return read_at(file.old_fd, &extra, 1, size) == 0;
}

bool report_failure(output_file& file)
{
    file.reported = true;
    if (stopping_on_signal()) {
        discard_temporary(file);
        return false;
    }
    report_write_failure(file.target, std::string(file.failed_step) + " failed: " + std::strerror(file.error));
    file.old_fd.reset();
    discard_temporary(file);
    return false;
}

// Only a plain file that is there already is worth comparing with, and only
// it passes its mode and owner on; anything else (nothing, a folder, a link)
// is replaced as usual.
void open_old_file(output_file& file)
{
    unique_fd fd(::openat(file.folder->get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd || status_of_open_file(fd.get(), info) != 0 || !S_ISREG(info.st_mode))
        return;
    file.has_old_file = true;
    file.old_mode = info.st_mode;
    file.old_owner = info.st_uid;
    file.old_group = info.st_gid;
    file.old_size = static_cast<std::size_t>(info.st_size);
    file.old_version = version_of(info);
    file.old_fd = std::move(fd);
}

// Splits `target` into its folder (no trailing "/") and its last component.
std::pair<std::string, std::string> folder_and_name(const std::string& target)
{
    const auto slash = target.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), target};
    return {target.substr(0, slash == 0 ? 1 : slash), target.substr(slash + 1)};
}

void start_afresh(output_file& file, const std::string& target)
{
    discard_temporary(file);
    file.old_fd.reset();
    file.span_fd.reset();
    file.target = target;
    file.buffer.clear();
    file.error = 0;
    file.failed_step = nullptr;
    file.reported = false;
    file.replaced = false;
    file.version.reset();
    file.unnamed = false;
    file.modified = {0, UTIME_OMIT};
    file.same_bytes = 0;
    file.old_size = 0;
    file.has_old_file = false;
    file.old_window.reset();
    file.old_window_capacity = 0;
    file.old_window_start = 0;
    file.old_window_size = 0;
    file.old_window_ends_file = false;
}

} // namespace

output_file::~output_file()
{
    if (folder)
        discard_temporary(*this);
}

bool open_output(output_file& file, const std::string& target)
{
    if (file.folder)
        start_afresh(file, target);
    file.target = target;
    auto [folder, name] = folder_and_name(target);
    file.name = std::move(name);
    file.folder = folder_for(folder);
    if (!*file.folder) {
        fail(file, "create", errno);
        return report_failure(file);
    }
    open_old_file(file);
    if (file.old_fd || create_temporary(file))
        return true;
    return report_failure(file);
}

void write_output_beyond_window(output_file& file, std::string_view bytes)
{
    if ((!file.fd && !file.old_fd) || file.error != 0)
        return;
    // Equal bytes are compared where they lie, and a large block needs no
    // second copy either.
    if (file.buffer.empty() && (file.old_fd || bytes.size() >= flush_threshold)) {
        put_block(file, bytes);
        return;
    }
    file.buffer.append(bytes);
    if (file.buffer.size() >= flush_threshold)
        flush_buffer(file);
}

bool write_from_spans(output_file& file, const file_version& expected)
{
    if (!file.old_fd || file.error != 0 || file.same_bytes != 0 || !file.buffer.empty() || file.open_staged_folder ||
        !(file.old_version == expected))
        return false;
    file.span_fd = std::move(file.old_fd);
    if (!create_temporary(file))
        file.span_fd.reset();
    return true;
}

void copy_old_span(output_file& file, std::size_t offset, std::size_t size)
{
    if (!file.span_fd || !file.fd || file.error != 0 || size == 0)
        return;
    flush_buffer(file);
    const std::size_t copied = copy_in_kernel(file, file.span_fd.get(), offset, size);
    if (copied == size || file.error != 0)
        return;
    // No copy inside the kernel here: through the process then.
    std::string block;
    for (std::size_t done = copied; done < size && file.error == 0;) {
        block.resize(std::min(flush_threshold, size - done));
        const ssize_t got = read_at(file.span_fd, block.data(), block.size(), offset + done);
        if (got != static_cast<ssize_t>(block.size())) {
            fail(file, "read", got < 0 ? errno : EIO);
            break;
        }
        write_all(file, block.data(), block.size());
        done += block.size();
    }
}

namespace {

// An old file swapped out by a commit, under its temporary name in its folder.
struct swapped_out_file {
    std::shared_ptr<const site_folder> folder;
    std::string name;
    std::string swapped_in; // the new file's name, which the old one had
    int ticket;
};

std::mutex swapped_out_mutex;
std::vector<swapped_out_file> swapped_out; // guarded by swapped_out_mutex

// The new file takes the target's name and the old one the temporary's, in
// one step; false where the file system cannot swap (then it is renamed over).
bool swap_in(output_file& file, int folder)
{
    return ::renameat2(folder, file.temporary.c_str(), folder, file.name.c_str(), RENAME_EXCHANGE) == 0;
}

void keep_swapped_out(output_file& file)
{
    std::lock_guard lock(swapped_out_mutex);
    swapped_out.push_back(
        swapped_out_file{file.folder, file.temporary, file.name, std::exchange(file.temporary_ticket, -1)});
}

} // namespace

namespace {

// A rename over a file has ext4 start writing the new one out, so that a
// power cut soon after leaves the old bytes or the new ones, never an empty
// file; a swap does not, so the same start is asked for here, off the path
// of the update's event.
void start_writeback(int folder, const std::string& name)
{
    const unique_fd fd{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd)
        (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace

void remove_swapped_out_files()
{
    std::vector<swapped_out_file> removed;
    {
        std::lock_guard lock(swapped_out_mutex);
        removed.swap(swapped_out);
    }
    for (const swapped_out_file& file : removed) {
        if (file.folder && *file.folder) {
            start_writeback(file.folder->get(), file.swapped_in);
            (void)::unlinkat(file.folder->get(), file.name.c_str(), 0);
        }
        forget_on_signal(file.ticket);
    }
}

bool commit_output(output_file& file)
{
    if (file.reported)
        return false; // open_output has told it
    flush_buffer(file);
    file.span_fd.reset();
    if (file.error == 0 && file.old_fd) {
        if (old_file_ends_at(file, file.same_bytes)) {
            file.old_fd.reset(); // the same bytes: the file stays as it is
            // As it was when opened: a change since shows as another version.
            if (!file.open_staged_folder)
                file.version = file.old_version;
            return true;
        }
        start_writing(file);
    }
    if (file.error != 0)
        return report_failure(file);
    if (file.modified.tv_nsec != UTIME_OMIT) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, file.modified};
        if (::futimens(file.fd.get(), times) != 0)
            fail(file, "set the time of", errno);
    }
    if (file.unnamed && file.error == 0)
        if (const int error = link_unnamed(file))
            fail(file, "link", error);
    struct stat written;
    const bool written_known = status_of_open_file(file.fd.get(), written) == 0;
    if (file.fd.close() != 0 && file.error == 0)
        fail(file, "close", errno);
    const int folder = temporary_folder(file);
    const bool swapped = !file.unnamed && file.error == 0 && file.swap_out_old && file.has_old_file &&
                         !file.open_staged_folder && swap_in(file, folder);
    if (!swapped && !file.unnamed && file.error == 0 &&
        ::renameat(folder, file.temporary.c_str(), folder, finished_name(file).c_str()) != 0)
        fail(file, "rename", errno);
    if (file.error != 0)
        return report_failure(file);
    if (swapped)
        keep_swapped_out(file); // the old bytes now under the temporary name, still removed on a signal
    else
        forget_on_signal(std::exchange(file.temporary_ticket, -1));
    file.temporary.clear();
    file.replaced = true;
    // Taken after the rename, which changes the inode's status time; only
    // when the name still holds the inode written.
    struct stat placed;
    if (written_known && !file.open_staged_folder &&
        ::fstatat(folder, file.name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && placed.st_ino == written.st_ino &&
        placed.st_dev == written.st_dev)
        file.version = version_of(placed);
    return true;
}

bool operator==(const file_version& a, const file_version& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

file_version version_of(const struct stat& info)
{
    return file_version{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<file_version> version_at(const std::string& path)
{
    struct stat info;
    if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return version_of(info);
}

bool write_whole_output(const std::string& target, std::string_view content)
{
    output_file file;
    if (!open_output(file, target))
        return false;
    write_output(file, content);
    return commit_output(file);
}

void begin_output_run()
{
    runs_begun.fetch_add(1, std::memory_order_acq_rel);
}

void ensure_output_descriptors(const std::string& what)
{
    std::array<unique_fd, output_descriptors> probes;
    for (unique_fd& probe : probes) {
        probe.reset(::openat(AT_FDCWD, ".", O_PATH | O_CLOEXEC));
        if (!probe)
            throw error_stop(what, std::string("too few file descriptors left to write the index files: ") +
                                       std::strerror(errno));
    }
}

unique_fd open_scratch_file(const std::string& folder)
{
    const unique_fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at)
        return unique_fd();
    unique_fd scratch(::openat(at.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (scratch)
        return scratch;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = next_temporary_name();
        // Remembered before it exists, so a signal between the two cannot leave it.
        const int ticket = remove_on_signal(at.get(), name);
        if (!begin_creating()) {
            forget_on_signal(ticket);
            errno = EINTR;
            return unique_fd();
        }
        scratch.reset(::openat(at.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        int error = errno;
        if (scratch && ::unlinkat(at.get(), name.c_str(), 0) != 0) {
            error = errno;
            scratch.reset();
        }
        end_creating();
        forget_on_signal(ticket);
        errno = error;
        if (scratch || errno != EEXIST)
            return scratch;
    }
    return unique_fd();
}
