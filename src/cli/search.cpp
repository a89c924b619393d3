// The search command: the walk of the post folder, the matching of each
// post's lines against the keyword, and search.xml.
#include "cli/search.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/scan.hpp"
#include "cli/line_match.hpp"
#include "writers/output_file.hpp"
#include "writers/xml_text.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough for nearly every post in one read; a longer line makes it grow.
constexpr std::size_t first_buffer_size = 128 * 1024;

struct search_run {
    const line_matcher* matcher = nullptr;
    string_list hits;
    std::string buffer; // reused for every post
    std::string path;   // the folder being walked, with a trailing "/"
};

void report_skipped(std::string_view path, int error)
{
    std::cerr << "mdindex: " << path << ": skipped: " << std::strerror(error) << '\n';
}

// A folder path without the "/" the walk keeps at its end.
std::string_view folder_name(const std::string& path)
{
    return std::string_view(path).substr(0, path.size() - 1);
}

// Reads the post and tells whether a line of it matches. The complete lines
// of each read are searched at once, so a hit ends the reading there; an
// unfinished last line waits at the front of the buffer for the next read.
bool post_has_match(int folder, const char* name, std::string_view path, search_run& run)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        report_skipped(path, errno);
        return false;
    }
    std::string& buffer = run.buffer;
    if (buffer.size() < first_buffer_size)
        buffer.resize(first_buffer_size);
    std::size_t kept = 0;
    bool hit = false;
    for (;;) {
        if (kept == buffer.size())
            buffer.resize(buffer.size() * 2);
        const ssize_t got = ::read(fd, buffer.data() + kept, buffer.size() - kept);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            report_skipped(path, errno);
            break;
        }
        if (got == 0) {
            hit = has_matching_line(*run.matcher, std::string_view(buffer.data(), kept));
            break;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        const void* feed = ::memrchr(buffer.data() + kept, '\n', static_cast<std::size_t>(got));
        kept = filled;
        if (feed == nullptr)
            continue;
        const auto complete = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data()) + 1;
        if (has_matching_line(*run.matcher, std::string_view(buffer.data(), complete))) {
            hit = true;
            break;
        }
        kept = filled - complete;
        std::memmove(buffer.data(), buffer.data() + complete, kept);
    }
    ::close(fd);
    return hit;
}

// The entry's own type, and the type a symbolic link leads to; `is_link`
// tells which. Returns DT_UNKNOWN for an entry that vanished or a link that
// leads nowhere.
unsigned char entry_type(int folder, const dirent& entry, bool& is_link)
{
    unsigned char type = entry.d_type;
    is_link = false;
    struct stat status;
    if (type == DT_UNKNOWN) {
        if (::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return DT_UNKNOWN;
        type = static_cast<unsigned char>(IFTODT(status.st_mode));
    }
    if (type == DT_LNK) {
        is_link = true;
        // Only a link to a post matters: a link to a folder is not entered.
        if (!has_post_extension(entry.d_name) || ::fstatat(folder, entry.d_name, &status, 0) != 0)
            return DT_UNKNOWN;
        type = static_cast<unsigned char>(IFTODT(status.st_mode));
    }
    return type;
}

// Depth first in the order readdir gives, a folder before what is inside it.
// `fd` is the open folder run.path names; it is closed here.
void search_folder(int fd, search_run& run)
{
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        report_skipped(folder_name(run.path), errno);
        ::close(fd);
        return;
    }
    const int folder_fd = ::dirfd(folder);
    const std::size_t base = run.path.size();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0)
                report_skipped(folder_name(run.path), errno);
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        bool is_link = false;
        const unsigned char type = entry_type(folder_fd, *entry, is_link);
        if (type == DT_DIR) {
            if (is_link)
                continue;
            run.path.append(name);
            const int sub = ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (sub < 0) {
                report_skipped(run.path, errno);
            } else {
                run.path.push_back('/');
                search_folder(sub, run);
            }
            run.path.resize(base);
            continue;
        }
        if (type != DT_REG || !has_post_extension(name))
            continue;
        run.path.append(name);
        if (post_has_match(folder_fd, name, run.path, run))
            run.hits.push_back(run.path);
        run.path.resize(base);
    }
    ::closedir(folder);
}

void walk_posts(const std::string& postdir, search_run& run)
{
    run.path = postdir;
    const int fd = ::open(postdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        report_skipped(folder_name(run.path), errno);
        return;
    }
    search_folder(fd, run);
}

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
    search_run run;
    run.matcher = &matcher;
    // An invalid keyword matches no line: there is nothing to read.
    if (matcher.method == match_method::no_line)
        result.keyword = keyword_state::invalid;
    else if (matcher.method == match_method::too_complex)
        result.keyword = keyword_state::too_complex;
    else
        walk_posts(postdir, run);
    result.reason = matcher.reason;
    result.hits = std::move(run.hits);
    result.seconds = static_cast<double>(std::clock() - start) / 1000000.0;
    return result;
}

void output_search_xml(const std::string& keyword)
{
    write_whole_output("search.xml", search_xml_text(search_posts("_post/", keyword)));
}
