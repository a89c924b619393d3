// The kernel's RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does the whole walk in
// one call and holds against a folder swapped for a link half way; the walk
// by components gives the same guarantee with one call per folder.
#include "io/beneath.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Calls `each` with every component of `path`, empty ones and "." skipped.
// False as soon as `each` returns false.
template <class component_fn>
bool for_each_component(std::string_view path, component_fn each)
{
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (!each(part))
            return false;
    }
    return true;
}

// Both ways of opening refuse the same paths before they start, so they
// agree on what stays beneath: nothing absolute, no "..".
bool stays_beneath(std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return false;
    return for_each_component(path, [](std::string_view part) { return part != ".."; });
}

bool is_link(int folder, const std::string& name)
{
    struct stat info;
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

std::atomic<bool> kernel_lacks_openat2{false};

// -1 with errno ENOSYS (or EPERM) where the kernel, or a filter in front of
// it, has no openat2.
int call_openat2(int base, const char* path, int flags = folder_flags)
{
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the walk; the kernel asks for a retry.
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN))
            return static_cast<int>(fd);
    }
#else
    (void)base;
    (void)path;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

unique_fd open_folder_by_components(int base, std::string_view relative)
{
    if (!stays_beneath(relative)) {
        errno = EXDEV;
        return unique_fd();
    }
    unique_fd current(::openat(base, ".", folder_flags));
    std::string name;
    const bool opened = current && for_each_component(relative, [&](std::string_view part) {
        name.assign(part);
        unique_fd next(::openat(current.get(), name.c_str(), folder_flags | O_NOFOLLOW));
        if (!next) {
            if (errno == ENOTDIR && is_link(current.get(), name))
                errno = ELOOP; // what openat2 says of a link, rather than "not a folder"
            return false;
        }
        current = std::move(next);
        return true;
    });
    if (!opened) {
        const int error = errno;
        current.reset();
        errno = error;
    }
    return current;
}

std::string_view folder_of_relative(std::string_view relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string_view name_of_relative(std::string_view relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

unique_fd open_folder_beneath(int base, std::string_view relative)
{
    if (!stays_beneath(relative)) {
        errno = EXDEV;
        return unique_fd();
    }
    if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        const int fd = call_openat2(base, path.c_str());
        // Some container filters answer EPERM for a system call they do not
        // know; openat2 itself gives EACCES for a folder it may not open.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return unique_fd(fd);
        kernel_lacks_openat2.store(true, std::memory_order_relaxed);
    }
    return open_folder_by_components(base, relative);
}

unique_fd open_file_beneath(int base, std::string_view relative, int flags)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!stays_beneath(relative)) {
        errno = EXDEV;
        return unique_fd();
    }
    if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        const int fd = call_openat2(base, std::string(relative).c_str(), flags);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return unique_fd(fd);
        kernel_lacks_openat2.store(true, std::memory_order_relaxed);
    }
    const std::string name(name_of_relative(relative));
    const unique_fd folder = open_folder_by_components(base, folder_of_relative(relative));
    if (!folder)
        return unique_fd();
    return unique_fd(::openat(folder.get(), name.c_str(), flags));
}

int site_folder::get() const
{
    return is_root_ ? AT_FDCWD : fd_.get();
}

site_folder open_site_folder(std::string_view folder)
{
    while (folder.substr(0, 2) == "./")
        folder.remove_prefix(2);
    if (folder.empty() || folder == ".")
        return site_folder::root();
    if (folder.front() == '/') {
        const unique_fd top(::open("/", folder_flags));
        if (!top)
            return site_folder();
        return site_folder(open_folder_beneath(top.get(), folder.substr(1)));
    }
    const std::size_t slash = folder.find('/');
    if (folder.substr(0, slash) != post_folder_name)
        return site_folder(open_folder_beneath(AT_FDCWD, folder));
    unique_fd posts(::openat(AT_FDCWD, std::string(post_folder_name).c_str(), folder_flags));
    if (!posts || slash == std::string_view::npos)
        return site_folder(std::move(posts));
    return site_folder(open_folder_beneath(posts.get(), folder.substr(slash + 1)));
}
