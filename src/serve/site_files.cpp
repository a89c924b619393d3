// File access for the static answers. Each segment is opened with O_NOFOLLOW
// from the descriptor of the one before, so neither a link nor a rename done
// during the walk can lead outside the folder the walk starts from.
#include "serve/site_files.hpp"

#include "catalogue/site_layout.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct extension_type {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<extension_type, 15> extension_types{{
    {".xml", "application/xml; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
}};

bool ends_with_ignoring_case(std::string_view text, std::string_view end)
{
    if (text.size() < end.size())
        return false;
    const std::string_view tail = text.substr(text.size() - end.size());
    for (std::size_t i = 0; i < end.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != end[i])
            return false;
    }
    return true;
}

int open_segment(int folder, const std::string& name, bool is_last)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (is_last ? O_NONBLOCK : O_DIRECTORY);
    int fd;
    do
        fd = ::openat(folder, name.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string_view without_weak_prefix(std::string_view tag)
{
    if (tag.substr(0, 2) == "W/")
        tag.remove_prefix(2);
    return tag;
}

// The absolute path of the file open at `fd`, as the kernel names it.
std::string path_of(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

bool has_hidden_segment(std::string_view relative)
{
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', at), relative.size());
        if (slash > at && relative[at] == '.')
            return true;
        at = slash + 1;
    }
    return false;
}

// `path` below `folder` (both as the kernel names them) names a post, or a
// file with no hidden name on its way.
bool is_servable_target(const std::string& path, const std::string& folder)
{
    if (folder.empty() || path.compare(0, folder.size() + 1, folder + "/") != 0)
        return false;
    const std::string_view relative = std::string_view(path).substr(folder.size() + 1);
    return is_post_name(relative) || !has_hidden_segment(relative);
}

// `relative` opened below `folder` following links, none of which may lead
// out of it (the kernel refuses those with EXDEV).
unique_fd open_following_beneath(int folder, const std::string& relative)
{
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename anywhere on the machine raced the walk, and the kernel
    // asks for a retry; without one, a listed post answered 404 now and then.
    do
        fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return unique_fd(static_cast<int>(fd));
}

std::optional<opened_file> regular_file(unique_fd fd)
{
    opened_file file;
    if (!fd || status_of_open_file(fd.get(), file.info) != 0 || !S_ISREG(file.info.st_mode))
        return std::nullopt;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    file.fd = std::move(fd);
    return file;
}

std::string joined(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last)
{
    std::string path;
    for (auto it = first; it != last; ++it)
        path += (path.empty() ? "" : "/") + *it;
    return path;
}

// A post through links: first beneath the root, then, when _post leads out
// of it, beneath the folder it leads to.
std::optional<opened_file> open_post_following_links(int root, int posts, const std::vector<std::string>& segments)
{
    unique_fd fd = open_following_beneath(root, joined(segments.begin(), segments.end()));
    std::string folder = path_of(root);
    if (!fd && errno == EXDEV) {
        fd = open_following_beneath(posts, joined(segments.begin() + 1, segments.end()));
        folder = path_of(posts);
    }
    if (!fd || !is_servable_target(path_of(fd.get()), folder))
        return std::nullopt;
    return regular_file(std::move(fd));
}

} // namespace

std::optional<opened_file> open_site_file(int root, const std::vector<std::string>& segments)
{
    if (segments.empty() || segments.front() != post_folder_name)
        return open_beneath(root, segments);
    // The one link the index follows.
    const unique_fd posts(::openat(root, segments.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!posts)
        return std::nullopt;
    const std::vector<std::string> below(segments.begin() + 1, segments.end());
    if (auto file = open_beneath(posts.get(), below))
        return file;
    const int error = errno;
    if (segments.size() < 2 || !is_post_name(segments.back()) || error == EMFILE || error == ENFILE)
        return std::nullopt;
    return open_post_following_links(root, posts.get(), segments);
}

std::optional<opened_file> open_beneath(int folder, const std::vector<std::string>& segments)
{
    if (segments.empty())
        return std::nullopt;
    unique_fd current;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].empty())
            return std::nullopt; // a folder itself is never answered
        const bool is_last = i + 1 == segments.size();
        unique_fd next(open_segment(static_cast<bool>(current) ? current.get() : folder, segments[i], is_last));
        if (!static_cast<bool>(next))
            return std::nullopt;
        current = std::move(next);
    }
    opened_file file;
    if (status_of_open_file(current.get(), file.info) != 0 || !S_ISREG(file.info.st_mode))
        return std::nullopt;
    // A descriptor opened without blocking on a FIFO would not block reads; a
    // regular file reads the same either way, so clear it for plain reads.
    ::fcntl(current.get(), F_SETFL, ::fcntl(current.get(), F_GETFL) & ~O_NONBLOCK);
    file.fd = std::move(current);
    return file;
}

std::string_view content_type_of(std::string_view name)
{
    for (const extension_type& row : extension_types)
        if (ends_with_ignoring_case(name, row.extension))
            return row.type;
    return "application/octet-stream";
}

std::string entity_tag_of(const struct stat& info)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<unsigned long>(info.st_mtim.tv_nsec));
    return text;
}

std::string http_date(std::time_t when)
{
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

std::optional<std::time_t> parse_http_date(std::string_view text)
{
    const std::string copy(trim_spaces(text));
    std::tm parts{};
    const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    return ::timegm(&parts);
}

namespace {

// Decimal digits only, at most 19 of them; no value otherwise.
std::optional<std::uint64_t> parse_position(std::string_view digits)
{
    if (digits.empty() || digits.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

} // namespace

std::optional<byte_range> parse_byte_range(std::string_view range, std::uint64_t size)
{
    range = trim_spaces(range);
    constexpr std::string_view unit = "bytes=";
    if (range.substr(0, unit.size()) != unit)
        return std::nullopt;
    range = trim_spaces(range.substr(unit.size()));
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos || range.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view first_text = trim_spaces(range.substr(0, dash));
    const std::string_view last_text = trim_spaces(range.substr(dash + 1));
    if (first_text.empty()) { // the last N bytes
        const auto suffix = parse_position(last_text);
        if (!suffix)
            return std::nullopt;
        if (*suffix == 0 || size == 0)
            return byte_range{0, 0, false};
        return byte_range{size - std::min(*suffix, size), size};
    }
    const auto first = parse_position(first_text);
    if (!first)
        return std::nullopt;
    std::uint64_t end = size;
    if (!last_text.empty()) {
        const auto last = parse_position(last_text);
        if (!last || *last < *first)
            return std::nullopt;
        end = std::min(*last + 1, size);
    }
    if (*first >= size)
        return byte_range{0, 0, false};
    return byte_range{*first, end};
}

bool entity_tag_matches(std::string_view if_none_match, std::string_view tag)
{
    while (!if_none_match.empty()) {
        const std::size_t comma = if_none_match.find(',');
        const std::string_view candidate = trim_spaces(if_none_match.substr(0, comma));
        if (candidate == "*" || without_weak_prefix(candidate) == without_weak_prefix(tag))
            return true;
        if (comma == std::string_view::npos)
            break;
        if_none_match.remove_prefix(comma + 1);
    }
    return false;
}
