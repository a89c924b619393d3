// The site's posts as the search command walks them, for the static search index: one walk of
// the post tree lists them in walk order (no post is opened there), then the index reads each
// post once, whole, its tags from its header as the header reader finds them.
#include "search_index/site_index.hpp"

#include "catalogue/header.hpp"
#include "catalogue/site_layout.hpp"
#include "catalogue/walk.hpp"
#include "io/file.hpp"
#include "io/per_thread.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

// The walk's visitor: each post's path, as the scan makes it, in walk order.
class post_listing {
public:
    using post_result = std::string;
    static constexpr bool removes_stale_temporaries = false;

    std::string examine_post(const post_entry& post) const
    {
        std::string path;
        path.reserve(post.folder_path.size() + post.name.size());
        path += post.folder_path;
        path += post.name;
        if (post.folder_path_has_backslash || post.name.find('\\') != std::string_view::npos)
            slash_transform(path);
        return path;
    }

    void enter_folder(std::string_view, std::size_t) {}
    void leave_folder() {}
    void take_post(std::string&& path) { posts.push_back({std::move(path), {}}); }

    [[noreturn]] void cannot_read(const std::string& path, int error) { throw error_stop(path, std::strerror(error)); }

    std::vector<search_index_post> posts;
};

// The post's bytes, then its header for its tags; a post that is no longer a regular file, or
// cannot be opened, is read as empty.
} // namespace

bool read_site_post(search_index_post& post, std::string& text)
{
    // O_NONBLOCK: a FIFO put in a post's place must not hang the run.
    const unique_fd fd(::open(post.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!fd || status_of_open_file(fd.get(), status) != 0 || !S_ISREG(status.st_mode))
        return false;
    text.resize(static_cast<std::size_t>(status.st_size));
    const ssize_t got = pread_fully(fd.get(), text.data(), text.size(), 0);
    if (got < 0)
        return false;
    text.resize(static_cast<std::size_t>(got));
    // The header from the bytes read: one read a post, as the update makes one.
    struct header_use;
    header_buffer& header = per_thread<header_buffer, header_use>();
    std::string date;
    read_header_from(text, date, header);
    post.tags.assign(header.tags.begin(), header.tags.end());
    return true;
}

std::vector<search_index_post> list_site_posts(std::size_t threads)
{
    post_listing listing;
    walk_post_tree(std::string(post_dir), listing, threads);
    return std::move(listing.posts);
}

search_index_summary write_site_search_index(const std::string& index_dir, std::size_t threads)
{
    return write_static_search_index(list_site_posts(threads), read_site_post, index_dir, threads);
}
