// Writes index files through a temporary file and a rename, so a reader sees
// the old file or the new one and a failed write loses nothing on disk.
//
// Most index files of an update come out as they were. Replacing one anyway
// costs a create, a write, a rename and freeing the old file's blocks, which
// on ext4 (data flushed on rename, discard on free) is most of an update run.
// So the new bytes are first compared with the current file block by block,
// and the temporary file is only made at the first difference, starting with
// the equal bytes copied from the old file.
//
// The current file is compared where it lies in the page cache, mapped a
// few megabytes at a time, instead of being copied out by read first; where
// mapping fails, it is read in blocks. A mapped file that another program
// truncates meanwhile raises SIGBUS on the pages gone: the comparison
// catches that and counts it as a difference.
#include "io/output_file.hpp"

#include "io/file.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t flush_threshold = output_block_size;

std::atomic<unsigned long> temporary_counter{0};

std::string folder_of(const std::string& target)
{
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

// A hidden name that never ends in ".md" and stays short however long the
// target's name is, so a target that fits its folder always gets a temporary.
std::string temporary_name(const std::string& target)
{
    return folder_of(target) + ".mdindex-" + std::to_string(::getpid()) + "-" +
           std::to_string(temporary_counter.fetch_add(1) + 1) + ".tmp";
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
    if (const int error = write_fully(file.fd, data, size))
        fail(file, "write", error);
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
ssize_t read_at(int fd, char* data, std::size_t size, std::size_t offset)
{
    return pread_fully(fd, data, size, static_cast<off_t>(offset));
}

// A multiple of the page size, so each window's offset can be mapped.
constexpr std::size_t map_window_size = std::size_t{4} << 20;

void unmap_old_window(output_file& file)
{
    if (file.old_map != nullptr)
        ::munmap(file.old_map, file.old_map_size);
    file.old_map = nullptr;
}

void stop_comparing(output_file& file)
{
    unmap_old_window(file);
    if (file.old_fd >= 0)
        ::close(file.old_fd);
    file.old_fd = -1;
}

// Set while a mapped file is compared: where SIGBUS leads back to.
// One per thread: SIGBUS goes to the thread whose access faulted.
thread_local sigjmp_buf* volatile compare_escape = nullptr;
struct sigaction previous_bus_action;

void on_bus_error(int, siginfo_t*, void*)
{
    if (compare_escape != nullptr)
        siglongjmp(*compare_escape, 1);
    // Not raised by a comparison: handled as it would have been. Returning
    // runs the faulting access again, now under the previous action.
    ::sigaction(SIGBUS, &previous_bus_action, nullptr);
}

bool catch_bus_errors()
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
    }();
    return installed;
}

// memcmp(...) == 0 on bytes of the old file; false also when mapped pages
// were gone (the file was truncated under the mapping).
bool old_bytes_equal(const char* mapped, const char* bytes, std::size_t size)
{
    sigjmp_buf escape;
    if (sigsetjmp(escape, 0) != 0) {
        compare_escape = nullptr;
        return false;
    }
    compare_escape = &escape;
    const bool equal = std::memcmp(mapped, bytes, size) == 0;
    compare_escape = nullptr;
    return equal;
}

bool create_temporary(output_file& file)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        file.temporary = temporary_name(file.target);
        file.fd = ::open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd >= 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    fail(file, "create", errno);
    file.temporary.clear();
    return false;
}

// The bytes differ from the old file's after `same_bytes`: from here on the
// new file is written, beginning with the equal part taken from the old one.
void start_writing(output_file& file)
{
    if (create_temporary(file)) {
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
    stop_comparing(file);
}

// Maps the old file from `start` (a multiple of map_window_size) on, one
// window or up to where it ended when opened.
bool map_old_window(output_file& file, std::size_t start)
{
    if (start >= file.old_size || !catch_bus_errors())
        return false;
    const std::size_t size = std::min(map_window_size, file.old_size - start);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.old_fd, static_cast<off_t>(start));
    if (map == MAP_FAILED)
        return false;
    file.old_map = map;
    file.old_map_size = size;
    file.old_window_ends_file = false;
    file.old_bytes = static_cast<const char*>(map);
    file.old_window_start = start;
    file.old_window_size = size;
    return true;
}

// Reads the old file's next bytes after the equal ones into a buffer as
// large as the old file was (one block at most), not cleared first: most
// index files are small, and an update compares thousands of them.
bool read_old_window(output_file& file)
{
    if (file.old_window == nullptr) {
        // One byte over the old size, so a file grown since shows as longer.
        file.old_window_capacity = std::min(output_block_size, file.old_size + 1);
        file.old_window.reset(new char[file.old_window_capacity]);
    }
    const ssize_t got =
        read_at(file.old_fd, file.old_window.get(), file.old_window_capacity, file.same_bytes);
    file.old_bytes = file.old_window.get();
    file.old_window_start = file.same_bytes;
    file.old_window_size = got > 0 ? static_cast<std::size_t>(got) : 0;
    file.old_window_ends_file = got >= 0 && static_cast<std::size_t>(got) < file.old_window_capacity;
    return got > 0;
}

// Moves the window on to the old file's bytes after the equal ones.
bool next_old_window(output_file& file)
{
    unmap_old_window(file);
    // A file read whole in one block costs less than mapping it and taking
    // the mapping down again; most index files are that small.
    if (file.old_size >= output_block_size && file.same_bytes % map_window_size == 0 &&
        map_old_window(file, file.same_bytes))
        return true;
    return read_old_window(file);
}

// Compares `bytes` with the old file's next bytes and takes the equal part
// off their front. False at the first difference, or where the old file ends.
bool consume_equal_bytes(output_file& file, std::string_view& bytes)
{
    while (!bytes.empty()) {
        const std::size_t window_end = file.old_window_start + file.old_window_size;
        if (file.same_bytes == window_end) {
            if (!next_old_window(file))
                return false;
            continue;
        }
        const std::size_t offset = file.same_bytes - file.old_window_start;
        const std::size_t length = std::min(bytes.size(), file.old_window_size - offset);
        if (!old_bytes_equal(file.old_bytes + offset, bytes.data(), length))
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
    if (file.old_fd >= 0) {
        if (consume_equal_bytes(file, bytes))
            return;
        start_writing(file);
    }
    if (file.fd >= 0)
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
    report_write_failure(file.target, std::string(file.failed_step) + " failed: " + std::strerror(file.error));
    stop_comparing(file);
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
    if (!file.temporary.empty())
        ::unlink(file.temporary.c_str());
    return false;
}

// Only a plain file that is there already is worth comparing with; anything
// else (nothing, a folder, a link) is replaced as usual.
int open_old_file(const std::string& target, std::size_t& size)
{
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::size_t>(info.st_size);
    return fd;
}

} // namespace

bool open_output(output_file& file, const std::string& target)
{
    file.target = target;
    file.buffer.clear();
    file.temporary.clear();
    file.error = 0;
    file.failed_step = nullptr;
    file.reported = false;
    file.fd = -1;
    file.same_bytes = 0;
    file.old_bytes = nullptr;
    file.old_window_start = 0;
    file.old_window_size = 0;
    file.old_map = nullptr;
    file.old_map_size = 0;
    file.old_window.reset();
    file.old_window_capacity = 0;
    file.old_window_ends_file = false;
    file.old_size = 0;
    file.old_fd = open_old_file(target, file.old_size);
    if (file.old_fd >= 0 || create_temporary(file))
        return true;
    return report_failure(file);
}

void write_output(output_file& file, std::string_view bytes)
{
    if ((file.fd < 0 && file.old_fd < 0) || file.error != 0)
        return;
    // Equal bytes are compared where they lie, and a large block needs no
    // second copy either.
    if (file.buffer.empty() && (file.old_fd >= 0 || bytes.size() >= flush_threshold)) {
        put_block(file, bytes);
        return;
    }
    file.buffer.append(bytes);
    if (file.buffer.size() >= flush_threshold)
        flush_buffer(file);
}

bool commit_output(output_file& file)
{
    if (file.reported)
        return false; // open_output has told it
    flush_buffer(file);
    if (file.error == 0 && file.old_fd >= 0) {
        if (old_file_ends_at(file, file.same_bytes)) {
            stop_comparing(file); // the same bytes: the file stays as it is
            return true;
        }
        start_writing(file);
    }
    if (file.error != 0)
        return report_failure(file);
    if (::close(file.fd) != 0)
        fail(file, "close", errno);
    file.fd = -1;
    if (file.error == 0 && std::rename(file.temporary.c_str(), file.target.c_str()) != 0)
        fail(file, "rename", errno);
    if (file.error != 0)
        return report_failure(file);
    file.temporary.clear();
    return true;
}

bool write_whole_output(const std::string& target, std::string_view content)
{
    output_file file;
    if (!open_output(file, target))
        return false;
    write_output(file, content);
    return commit_output(file);
}

