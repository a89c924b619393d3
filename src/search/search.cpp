// The search run: the walk of the post folder and the matching of each
// post's lines against the keyword.
#include "search/search.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/walk.hpp"
#include "io/file.hpp"
#include "io/report.hpp"
#include "search/line_match.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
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

// The keywords of one walk, compiled, and which of them a post's lines matched:
// bit k for the k-th matcher.
using keyword_bits = std::uint64_t;
using matcher_list = std::vector<const line_matcher*>;

keyword_bits all_keywords(std::size_t count)
{
    return count == 64 ? ~keyword_bits{0} : (keyword_bits{1} << count) - 1;
}

// Tests the lines of `text` against each keyword no earlier line matched.
void match_lines(const matcher_list& matchers, std::string_view text, keyword_bits& hits)
{
    for (std::size_t k = 0; k < matchers.size(); ++k)
        if ((hits >> k & 1) == 0 && has_matching_line(*matchers[k], text))
            hits |= keyword_bits{1} << k;
}

// Reads the post and tells which keywords a line of it matches: 0 and
// `hits`, or the errno of a failed read. The complete lines of each read are
// searched at once, so the reading ends once every keyword has matched; an
// unfinished last line waits at the front of the buffer for the next read.
int search_post(int fd, const matcher_list& matchers, post_buffer& buffer, keyword_bits& hits)
{
    hits = 0;
    const keyword_bits all = all_keywords(matchers.size());
    std::size_t kept = 0;
    for (;;) {
        if (kept == buffer.size())
            buffer.grow(kept);
        const ssize_t got = read_some(fd, buffer.data() + kept, buffer.size() - kept);
        if (got < 0)
            return errno;
        if (got == 0) {
            match_lines(matchers, std::string_view(buffer.data(), kept), hits);
            return 0;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        const void* feed = ::memrchr(buffer.data() + kept, '\n', static_cast<std::size_t>(got));
        kept = filled;
        if (feed == nullptr)
            continue;
        const auto complete = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data()) + 1;
        match_lines(matchers, std::string_view(buffer.data(), complete), hits);
        if (hits == all)
            return 0;
        kept = filled - complete;
        std::memmove(buffer.data(), buffer.data() + complete, kept);
    }
}

// What searching one post gave.
struct searched_post {
    std::string path;
    keyword_bits hits = 0;
    int error = 0; // it could not be opened or read
};

// Every post the walk meets is read until its lines have matched every
// keyword, on any thread; what cannot be read is passed over with a line on
// standard error, told in walk order.
class post_search {
public:
    using post_result = searched_post;
    static constexpr bool removes_stale_temporaries = false;
    // Hits stream out (mdindex-serve's /search) from the first folders while
    // the rest of the tree is listed.
    static constexpr bool visits_while_listing = true;

    // `to_keyword[k]`: the index among the walk's keywords of matcher k.
    post_search(const matcher_list& matchers, const std::vector<std::size_t>& to_keyword,
                std::vector<keyword_result>& results, const keyword_hit_sink& on_hit, bool keep_hits)
        : matchers_(matchers), to_keyword_(to_keyword), results_(results), on_hit_(on_hit), keep_hits_(keep_hits)
    {
    }

    searched_post examine_post(const post_entry& post) const
    {
        searched_post searched;
        const unique_fd fd(::openat(post.folder_fd, post.name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            searched.error = errno;
        } else {
            char first[first_buffer_size + 1];
            post_buffer buffer(first, first_buffer_size);
            searched.error = search_post(fd.get(), matchers_, buffer, searched.hits);
        }
        if (searched.hits != 0 || searched.error != 0) {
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
        if (post.error != 0) {
            report_skipped(post.path, post.error);
            return;
        }
        for (std::size_t k = 0; k < matchers_.size(); ++k) {
            if ((post.hits >> k & 1) == 0)
                continue;
            keyword_result& found = results_[to_keyword_[k]];
            ++found.hit_count;
            if (on_hit_)
                on_hit_(to_keyword_[k], post.path);
            if (keep_hits_)
                found.result.hits.push_back(post.path);
        }
    }

    void cannot_read(const std::string& path, int error)
    {
        if (is_failure_of_the_run(error))
            throw error_stop(path, std::strerror(error));
        report_skipped(path, error);
    }

private:
    const matcher_list& matchers_;
    const std::vector<std::size_t>& to_keyword_;
    std::vector<keyword_result>& results_;
    const keyword_hit_sink& on_hit_;
    const bool keep_hits_;
};

} // namespace

search_result search_posts(const std::string& postdir, const std::string& keyword, std::size_t threads,
                           const hit_sink& on_hit)
{
    const keyword_hit_sink each_hit = [&on_hit](std::size_t, const std::string& path) {
        if (on_hit)
            on_hit(path);
    };
    return std::move(search_posts_together(postdir, {keyword}, threads, each_hit, true).front().result);
}

std::vector<keyword_result> search_posts_together(const std::string& postdir, const std::vector<std::string>& keywords,
                                                  std::size_t threads, const keyword_hit_sink& on_hit,
                                                  bool keep_hits)
{
    if (keywords.size() > most_keywords_together)
        throw std::invalid_argument("search_posts_together: more keywords than one walk takes");
    const std::clock_t start = std::clock();
    std::vector<keyword_result> results(keywords.size());
    std::vector<line_matcher> compiled;
    compiled.reserve(keywords.size());
    matcher_list matchers;
    std::vector<std::size_t> to_keyword;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        compiled.push_back(compile_line_matcher(keywords[k]));
        const line_matcher& matcher = compiled.back();
        search_result& result = results[k].result;
        result.reason = matcher.reason;
        // An invalid keyword matches no line: there is nothing to read for it.
        if (matcher.method == match_method::no_line) {
            result.keyword = keyword_state::invalid;
        } else if (matcher.method == match_method::too_complex) {
            result.keyword = keyword_state::too_complex;
        } else {
            matchers.push_back(&matcher);
            to_keyword.push_back(k);
        }
    }
    if (!matchers.empty()) {
        post_search search(matchers, to_keyword, results, on_hit, keep_hits);
        walk_post_tree(postdir, search, threads);
    }
    const double seconds = static_cast<double>(std::clock() - start) / 1000000.0;
    for (keyword_result& found : results)
        found.result.seconds = seconds;
    return results;
}
