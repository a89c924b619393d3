// The search command: the walk of the post folder, the matching of each
// post's lines against the keyword, and search.xml.
#include "cli/search.hpp"

#include "catalogue/scan.hpp"
#include "writers/output_file.hpp"
#include "writers/xml_text.hpp"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <regex.h>
#include <sstream>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

void report_skipped(const std::string& path, const std::string& reason)
{
    std::cerr << "mdindex: " << path << ": skipped: " << reason << '\n';
}

bool read_file(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        report_skipped(path, std::strerror(errno));
        return false;
    }
    bytes.clear();
    char chunk[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            report_skipped(path, std::strerror(errno));
            ok = false;
        }
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

// Each line on its own, the way regexec sees a line read from the file.
bool has_matching_line(const regex_t& pattern, const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        regmatch_t range[1];
        range[0].rm_so = static_cast<regoff_t>(start);
        range[0].rm_eo = static_cast<regoff_t>(end);
        if (::regexec(&pattern, text.data(), 1, range, REG_STARTEND) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

void search_folder(const fs::path& folder, const regex_t* pattern, string_list& hits,
                   std::string& bytes)
{
    boost::system::error_code error;
    fs::directory_iterator it(folder, error), end;
    if (error) {
        report_skipped(folder.string(), error.message());
        return;
    }
    for (; it != end; it.increment(error)) {
        if (error) {
            report_skipped(folder.string(), error.message());
            return;
        }
        const fs::file_status own = it->symlink_status();
        boost::system::error_code ignored;
        const fs::file_status followed = fs::is_symlink(own) ? it->status(ignored) : own;
        if (fs::is_directory(followed)) {
            if (!fs::is_symlink(own))
                search_folder(it->path(), pattern, hits, bytes);
            continue;
        }
        if (!fs::is_regular_file(followed) || !has_post_extension(it->path().filename().string()))
            continue;
        const std::string path = it->path().string();
        if (pattern != nullptr && read_file(path, bytes) && has_matching_line(*pattern, bytes))
            hits.push_back(path);
    }
}

} // namespace

void output_search_xml(const std::string& keyword)
{
    const std::clock_t start = std::clock();

    // An invalid keyword matches no line.
    regex_t compiled;
    const bool valid = ::regcomp(&compiled, keyword.c_str(), REG_NOSUB) == 0;
    string_list hits;
    std::string bytes;
    search_folder(fs::path("_post/"), valid ? &compiled : nullptr, hits, bytes);
    if (valid)
        ::regfree(&compiled);

    const double seconds = static_cast<double>(std::clock() - start) / 1000000.0;
    std::ostringstream time_text;
    time_text << seconds;

    std::string out = "<data>\n\t<num>" + std::to_string(hits.size()) + "</num>\n\t<time>" +
                      time_text.str() + "</time>\n\t<mdfile>\n";
    for (const std::string& hit : hits) {
        out += "\t\t<item>";
        xml_escape(hit, out);
        out += "</item>\n";
    }
    out += "\t</mdfile>\n</data>";
    write_whole_output("search.xml", out);
}
