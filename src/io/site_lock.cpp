// The lock file is created on demand and removed by the run that holds it.
// A run that waited on a file since removed, or replaced, finds the path no
// longer names what it locked and starts again with the file there now; a
// run that finds a file no one holds knows the last update was cut short.
#include "io/site_lock.hpp"

#include "io/cleanup.hpp"
#include "io/file.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string lock_path(update_lock_path);

constexpr int lock_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// O_NOFOLLOW: the lock file itself is never a link; `_post` may be one.
// `created` tells whether this call made the file.
unique_fd open_lock_file(bool& created)
{
    unique_fd fd(::openat(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | lock_flags, 0666));
    created = static_cast<bool>(fd);
    const bool existed = !fd && errno == EEXIST;
    if (existed)
        fd.reset(::openat(AT_FDCWD, lock_path.c_str(), O_RDWR | lock_flags));
    if (!fd && (errno == EACCES || errno == EROFS))
        // A site this process may not write in can still be locked, where
        // the file is there already, and kept from a writer meanwhile.
        fd.reset(::openat(AT_FDCWD, lock_path.c_str(), O_RDONLY | lock_flags));
    if (!fd && existed && errno == ENOENT)
        return fd; // removed in between by the run that held it: try again
    if (!fd)
        throw error_stop(lock_path, std::string("cannot open the update lock: ") + std::strerror(errno));
    return fd;
}

void lock_or_stop(const unique_fd& fd)
{
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw error_stop(lock_path, std::string("cannot lock: ") + std::strerror(errno));
    }
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while the lock file's path still names the file open at `fd`.
bool still_in_place(const unique_fd& fd)
{
    struct stat held;
    struct stat named;
    return status_of_open_file(fd.get(), held) == 0 &&
           ::fstatat(AT_FDCWD, lock_path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

} // namespace

update_lock::update_lock(update_lock&& other) noexcept
    : fd_(std::move(other.fd_)), ticket_(std::exchange(other.ticket_, -1))
{
}

update_lock::~update_lock()
{
    if (!fd_)
        return;
    // Removed while still locked: a run waiting on this file then sees it
    // gone and makes a new one.
    if (still_in_place(fd_))
        ::unlinkat(AT_FDCWD, lock_path.c_str(), 0);
    forget_on_signal(ticket_);
}

update_lock lock_site_for_update()
{
    // Each turn follows another run that removed the file or someone who
    // replaced it; a bound keeps one who keeps replacing it from holding
    // this run here for ever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        bool created = false;
        unique_fd fd = open_lock_file(created);
        static_cast<void>(created);
        if (!fd)
            continue;
        struct stat info;
        if (status_of_open_file(fd.get(), info) != 0)
            throw error_stop(lock_path, std::string("cannot lock: ") + std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            throw error_stop(lock_path, "cannot lock: not a regular file");
        lock_or_stop(fd);
        if (still_in_place(fd)) {
            const int ticket = remove_on_signal(AT_FDCWD, lock_path);
            return update_lock(std::move(fd), ticket);
        }
    }
    throw error_stop(lock_path, "cannot lock: the file is replaced again and again");
}
