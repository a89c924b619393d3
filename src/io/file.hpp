// The operating system's file calls, wrapped once: an owning descriptor, and
// reads and writes that retry what a signal interrupted, so no caller writes
// its own EINTR loop or closes a descriptor by hand.
//
// The error rule of io/: a call that wraps the system fails as the system
// does, with -1 (or a descriptor that holds nothing) and errno set, and never
// throws; the caller decides what a failure means. What stops a whole run is
// thrown as error_stop (io/report.hpp); an output file that cannot be written
// is reported and counted (io/output_file.hpp), never thrown.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

// Owns one open file descriptor and closes it when it goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and tells how it went: 0, or -1 with errno set.
    int close();

private:
    int fd_ = -1;
};

// pread(2) from `offset` until `size` bytes are in or the file ends: the
// count read, or -1 with errno set. Only the end of the file gives fewer.
ssize_t pread_fully(int fd, void* data, std::size_t size, off_t offset);

// pwrite(2) of all `size` bytes at `offset`: 0, or -1 with errno set.
int pwrite_fully(int fd, const void* data, std::size_t size, off_t offset);

// One read(2) that an interrupting signal does not end: the count, 0 at the
// end of the file, or -1 with errno set.
ssize_t read_some(int fd, void* data, std::size_t size);

// fstat(2) of an open descriptor: 0, or -1 with errno set.
int status_of_open_file(int fd, struct stat& status);

// Writes all `size` bytes: 0, or -1 with errno set.
int write_fully(int fd, const void* data, std::size_t size);

// Calls `visit` with every entry of the folder open at `folder_fd` but "."
// and "..", in the order the file system lists them. The listing reads
// through a descriptor of its own, so `folder_fd` stays as it is. Returns 0,
// or -1 with errno set to what ended the listing there.
int list_entries(int folder_fd, const std::function<void(const struct dirent&)>& visit);

// Reads the whole file open at `fd` from where it stands, at most `limit`
// bytes: 0, or -1 with errno set (EFBIG when the file is longer than `limit`).
int read_whole(int fd, std::string& bytes, std::size_t limit);
