// EINTR is retried here and nowhere else.
#include "io/file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

int unique_fd::close()
{
    if (fd_ < 0)
        return 0;
    // Linux releases the descriptor even when close reports an error, so it
    // is never closed twice.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : -1;
}

int status_of_open_file(int fd, struct stat& status)
{
#if defined(__linux__) && defined(__x86_64__) && defined(SYS_fstat)
    // glibc's fstat asks the kernel for the status of the empty path
    // relative to the descriptor, which copies and looks up that name first:
    // about 3% of an update, which takes one status per post. The kernel's
    // own fstat fills the same struct stat on this architecture.
    return static_cast<int>(::syscall(SYS_fstat, fd, &status));
#else
    return ::fstat(fd, &status);
#endif
}

ssize_t read_some(int fd, void* data, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

ssize_t pread_fully(int fd, void* data, std::size_t size, off_t offset)
{
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

namespace {

// Writes all of `size` bytes with `write_some` (a write(2) or a pwrite(2) at
// the offset reached), retrying interrupted and short writes.
template <class WriteSome>
int write_all(const void* data, std::size_t size, WriteSome&& write_some)
{
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write_some(bytes + done, size - done, done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace

int write_fully(int fd, const void* data, std::size_t size)
{
    return write_all(data, size,
                     [fd](const char* from, std::size_t left, std::size_t) { return ::write(fd, from, left); });
}

int pwrite_fully(int fd, const void* data, std::size_t size, off_t offset)
{
    return write_all(data, size, [fd, offset](const char* from, std::size_t left, std::size_t done) {
        return ::pwrite(fd, from, left, offset + static_cast<off_t>(done));
    });
}

int list_entries(int folder_fd, const std::function<void(const struct dirent&)>& visit)
{
    // A descriptor of its own (AT_FDCWD names the working directory).
    const int listed_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed_fd < 0)
        return -1;
    DIR* listing = ::fdopendir(listed_fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(listed_fd);
        errno = error;
        return -1;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        visit(*entry);
    }
    ::closedir(listing);
    errno = error;
    return error == 0 ? 0 : -1;
}

int read_whole(int fd, std::string& bytes, std::size_t limit)
{
    char chunk[65536];
    for (;;) {
        const ssize_t got = read_some(fd, chunk, sizeof chunk);
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            errno = EFBIG;
            return -1;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}
