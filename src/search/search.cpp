// The search run: the walk of the post folder and the matching of each
// post's lines against the keyword.
#include "search/search.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/walk.hpp"
#include "io/file.hpp"
#include "io/report.hpp"
#include "search/line_match.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough for nearly every post in one read; a longer line makes it grow.
constexpr std::size_t first_buffer_size = 128 * 1024;

// Where a post is read: first a block on the reading thread's stack, then,
// for a line longer than that, a string twice as large each time. Neither
// needs a thread_local, whose first use on a thread registers a destructor:
// under a memory limit that registration fails, and glibc aborts the process.
// Each room ends in a NUL byte, for the reason has_matching_line gives.
class post_buffer {
public:
    post_buffer(char* first, std::size_t size) : data_(first), size_(size) { data_[size_] = '\0'; }
    char* data() { return data_; }
    std::size_t size() const { return size_; }
    // Twice the room, the first `kept` bytes kept.
    void grow(std::size_t kept)
    {
        std::string larger(size_ * 2, '\0');
        std::memcpy(larger.data(), data_, kept);
        grown_ = std::move(larger);
        data_ = grown_.data();
        size_ = grown_.size();
    }

private:
    char* data_;
    std::size_t size_;
    std::string grown_;
};

void report_skipped(std::string_view path, int error)
{
    report(path, std::string("skipped: ") + std::strerror(error));
}

// Reads the post and tells whether a line of it matches: 0 and `hit`, or
// the errno of a failed read. The complete lines of each read are searched
// at once, so a hit ends the reading there; an unfinished last line waits
// at the front of the buffer for the next read.
int search_post(int fd, const line_matcher& matcher, post_buffer& buffer, bool& hit)
{
    hit = false;
    std::size_t kept = 0;
    for (;;) {
        if (kept == buffer.size())
            buffer.grow(kept);
        const ssize_t got = read_some(fd, buffer.data() + kept, buffer.size() - kept);
        if (got < 0)
            return errno;
        if (got == 0) {
            hit = has_matching_line(matcher, std::string_view(buffer.data(), kept));
            return 0;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        const void* feed = ::memrchr(buffer.data() + kept, '\n', static_cast<std::size_t>(got));
        kept = filled;
        if (feed == nullptr)
            continue;
        const auto complete = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data()) + 1;
        if (has_matching_line(matcher, std::string_view(buffer.data(), complete))) {
            hit = true;
            return 0;
        }
        kept = filled - complete;
        std::memmove(buffer.data(), buffer.data() + complete, kept);
    }
}

// What searching one post gave.
struct searched_post {
    std::string path;
    bool hit = false;
    int error = 0; // it could not be opened or read
};

// Every post the walk meets is read until its first matching line, on any
// thread; what cannot be read is passed over with a line on standard error,
// told in walk order.
class post_search {
public:
    using post_result = searched_post;
    static constexpr bool removes_stale_temporaries = false;

    post_search(const line_matcher& matcher, const hit_sink& on_hit) : matcher_(matcher), on_hit_(on_hit) {}

    string_list take_hits() { return std::move(hits_); }

    searched_post examine_post(const post_entry& post) const
    {
        searched_post searched;
        const unique_fd fd(::openat(post.folder_fd, post.name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            searched.error = errno;
        } else {
            char first[first_buffer_size + 1];
            post_buffer buffer(first, first_buffer_size);
            searched.error = search_post(fd.get(), matcher_, buffer, searched.hit);
        }
        if (searched.hit || searched.error != 0) {
            searched.path.reserve(post.folder_path.size() + post.name.size());
            searched.path += post.folder_path;
            searched.path += post.name;
        }
        if (is_failure_of_the_run(searched.error))
            throw error_stop(searched.path, std::strerror(searched.error));
        return searched;
    }

    void enter_folder(std::string_view, std::size_t) {}
    void leave_folder() {}

    void take_post(searched_post&& post)
    {
        if (post.error != 0)
            report_skipped(post.path, post.error);
        else if (post.hit) {
            if (on_hit_)
                on_hit_(post.path);
            hits_.push_back(std::move(post.path));
        }
    }

    void cannot_read(const std::string& path, int error)
    {
        if (is_failure_of_the_run(error))
            throw error_stop(path, std::strerror(error));
        report_skipped(path, error);
    }

private:
    const line_matcher& matcher_;
    const hit_sink& on_hit_;
    string_list hits_;
};

} // namespace

search_result search_posts(const std::string& postdir, const std::string& keyword, std::size_t threads,
                           const hit_sink& on_hit)
{
    const std::clock_t start = std::clock();
    search_result result;
    const line_matcher matcher = compile_line_matcher(keyword);
    // An invalid keyword matches no line: there is nothing to read.
    if (matcher.method == match_method::no_line) {
        result.keyword = keyword_state::invalid;
    } else if (matcher.method == match_method::too_complex) {
        result.keyword = keyword_state::too_complex;
    } else {
        post_search search(matcher, on_hit);
        walk_post_tree(postdir, search, threads);
        result.hits = search.take_hits();
    }
    result.reason = matcher.reason;
    result.seconds = static_cast<double>(std::clock() - start) / 1000000.0;
    return result;
}
