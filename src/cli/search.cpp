// The search command: the walk of the post folder, the matching of each
// post's lines against the keyword, and search.xml.
#include "cli/search.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/walk.hpp"
#include "io/file.hpp"
#include "cli/line_match.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "writers/xml_text.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough for nearly every post in one read; a longer line makes it grow.
constexpr std::size_t first_buffer_size = 128 * 1024;

void report_skipped(std::string_view path, int error)
{
    report(path, std::string("skipped: ") + std::strerror(error));
}

// Reads the post and tells whether a line of it matches. The complete lines
// of each read are searched at once, so a hit ends the reading there; an
// unfinished last line waits at the front of the buffer for the next read.
bool post_has_match(int fd, std::string_view path, const line_matcher& matcher, std::string& buffer)
{
    if (buffer.size() < first_buffer_size)
        buffer.resize(first_buffer_size);
    std::size_t kept = 0;
    for (;;) {
        if (kept == buffer.size())
            buffer.resize(buffer.size() * 2);
        const ssize_t got = read_some(fd, buffer.data() + kept, buffer.size() - kept);
        if (got < 0) {
            report_skipped(path, errno);
            return false;
        }
        if (got == 0)
            return has_matching_line(matcher, std::string_view(buffer.data(), kept));
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        const void* feed = ::memrchr(buffer.data() + kept, '\n', static_cast<std::size_t>(got));
        kept = filled;
        if (feed == nullptr)
            continue;
        const auto complete = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data()) + 1;
        if (has_matching_line(matcher, std::string_view(buffer.data(), complete)))
            return true;
        kept = filled - complete;
        std::memmove(buffer.data(), buffer.data() + complete, kept);
    }
}

// Every post the walk meets is read until its first matching line; what
// cannot be read is passed over with a line on standard error.
class post_search final : public post_tree_visitor {
public:
    explicit post_search(const line_matcher& matcher) : matcher_(matcher) {}

    string_list take_hits() { return std::move(hits_); }

    void enter_folder(std::string_view, std::size_t) override {}
    void leave_folder() override {}

    void visit_post(const post_entry& post) override
    {
        path_.assign(post.folder_path);
        path_ += post.name;
        const unique_fd fd(::openat(post.folder_fd, post.name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            report_skipped(path_, errno);
            return;
        }
        if (post_has_match(fd.get(), path_, matcher_, buffer_))
            hits_.push_back(path_);
    }

    void cannot_read(const std::string& path, int error) override { report_skipped(path, error); }

private:
    const line_matcher& matcher_;
    string_list hits_;
    std::string buffer_; // reused for every post
    std::string path_;
};

} // namespace

std::string search_xml_text(const search_result& result)
{
    std::ostringstream time_text;
    time_text << result.seconds;
    std::string out = "<data>\n\t<num>" + std::to_string(result.hits.size()) + "</num>\n\t<time>";
    xml_escape(time_text.str(), out);
    out += "</time>\n\t<mdfile>\n";
    for (const std::string& hit : result.hits) {
        out += "\t\t<item>";
        xml_escape(hit, out);
        out += "</item>\n";
    }
    out += "\t</mdfile>\n</data>";
    return out;
}

search_result search_posts(const std::string& postdir, const std::string& keyword)
{
    const std::clock_t start = std::clock();
    search_result result;
    const line_matcher matcher = compile_line_matcher(keyword);
    // An invalid keyword matches no line: there is nothing to read.
    if (matcher.method == match_method::no_line) {
        result.keyword = keyword_state::invalid;
    } else {
        post_search search(matcher);
        walk_post_tree(postdir, search);
        result.hits = search.take_hits();
    }
    result.seconds = static_cast<double>(std::clock() - start) / 1000000.0;
    return result;
}

void output_search_xml(const std::string& keyword)
{
    write_whole_output("search.xml", search_xml_text(search_posts("_post/", keyword)));
}
