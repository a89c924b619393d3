// The start-up checks: a few status calls, and a walk of the post tree that
// stops at the first post newer than the list of every post.
#include "serve/index_freshness.hpp"

#include "catalogue/site_layout.hpp"
#include "io/file.hpp"

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

bool is_later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::optional<timespec> modified_at(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_mtim;
}

// True when a post below _post/ (folders entered as the scan enters them:
// visible ones, no link, not the tag folder) was modified after `since`.
bool has_post_modified_after(const timespec& since)
{
    std::vector<std::string> pending{std::string(post_folder_name)};
    bool found = false;
    while (!pending.empty() && !found) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder == post_folder_name ? 0 : O_NOFOLLOW);
        const unique_fd fd(::open(folder.c_str(), flags));
        if (!fd)
            continue;
        list_entries(fd.get(), [&](const dirent& entry) {
            const std::string_view name = entry.d_name;
            if (found || name.front() == '.')
                return;
            struct stat info {};
            if (is_post_name(name)) {
                // A link to a post is read as the post it leads to.
                found = ::fstatat(fd.get(), entry.d_name, &info, 0) == 0 && S_ISREG(info.st_mode) &&
                        is_later(info.st_mtim, since);
                return;
            }
            const bool is_folder = entry.d_type == DT_DIR ||
                                   (entry.d_type == DT_UNKNOWN &&
                                    ::fstatat(fd.get(), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    S_ISDIR(info.st_mode));
            if (is_folder && !(folder == post_folder_name && is_reserved_post_folder(name)))
                pending.push_back(folder + "/" + std::string(name));
        });
    }
    return found;
}

} // namespace

// The index files every update writes, the list of every post first.
std::vector<std::string> fixed_index_files()
{
    return {post_folder_file_path(post_dir, class_list_file_name), post_folder_file_path(post_dir, class_index_file_name),
            post_folder_file_path(post_dir, archive_file_name), post_folder_file_path(post_dir, tag_index_file_name),
            std::string(sitemap_file_name)};
}

bool index_is_missing()
{
    for (const std::string& file : fixed_index_files())
        if (!modified_at(file))
            return true;
    return false;
}

bool index_lags_behind()
{
    const std::vector<std::string> files = fixed_index_files();
    std::optional<timespec> post_list;
    timespec newest{0, 0};
    for (const std::string& file : files) {
        const std::optional<timespec> at = modified_at(file);
        if (!at)
            return true;
        if (is_later(*at, newest))
            newest = *at;
        if (!post_list)
            post_list = at;
    }
    const std::optional<timespec> config = modified_at(std::string(config_file_name));
    if (config && is_later(*config, newest))
        return true;
    return has_post_modified_after(*post_list);
}

bool posts_changed_since(const timespec& since)
{
    // A post modified at `since` itself counts: "after" one nanosecond before.
    timespec just_before = since;
    if (just_before.tv_nsec > 0)
        --just_before.tv_nsec;
    else
        just_before = {since.tv_sec - 1, 999999999};
    return has_post_modified_after(just_before);
}
