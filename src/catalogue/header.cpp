// The post header reader. Only the first three lines of a post are read, in
// blocks straight from the file, however long the post or its lines are.
#include "catalogue/header.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <locale>
#include <unistd.h>

namespace {

// Reads lines from a file descriptor the way std::getline reads them: the
// line feed ends a line and is dropped; every other byte is kept.
struct line_reader {
    int fd;
    char block[4096];
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_end = false;
};

bool refill(line_reader& in)
{
    if (in.at_end)
        return false;
    for (;;) {
        const ssize_t got = ::read(in.fd, in.block, sizeof in.block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            in.at_end = true; // a read error ends the header like the end of the file
            return false;
        }
        in.begin = 0;
        in.end = static_cast<std::size_t>(got);
        return true;
    }
}

enum class line_status { none, ended_by_line_feed, ended_by_end_of_file };

// Reads one line into `line`, keeping at most `keep` bytes of it (the rest is
// skipped), and tells how the line ended.
line_status read_line(line_reader& in, std::string& line, std::size_t keep)
{
    line.clear();
    bool got_any = false;
    for (;;) {
        if (in.begin == in.end && !refill(in))
            return got_any ? line_status::ended_by_end_of_file : line_status::none;
        got_any = true;
        const char* start = in.block + in.begin;
        const std::size_t available = in.end - in.begin;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : available;
        if (line.size() < keep)
            line.append(start, std::min(length, keep - line.size()));
        in.begin += feed ? length + 1 : length;
        if (feed)
            return line_status::ended_by_line_feed;
    }
}

bool begins_with(const std::string& line, const char* prefix)
{
    return line.size() >= 2 && line[0] == prefix[0] && line[1] == prefix[1];
}

int read_header(line_reader& in, std::string& date, string_list& tags)
{
    constexpr std::size_t whole_line = std::string::npos;
    std::string line;
    // The title line only has to begin with "# " and end with a line feed.
    if (read_line(in, line, 2) != line_status::ended_by_line_feed || !begins_with(line, "# "))
        return 0;

    if (read_line(in, line, whole_line) == line_status::none || !begins_with(line, "> "))
        return 0;
    line.erase(0, 2);
    boost::algorithm::trim_left(line, std::locale::classic());
    date = std::move(line);

    line = std::string();
    if (read_line(in, line, whole_line) == line_status::none || !begins_with(line, "> "))
        return 0;
    line.erase(0, 2);
    boost::algorithm::trim(line, std::locale::classic());
    split_tags(line, tags);
    return 1;
}

} // namespace

void split_tags(const std::string& text, string_list& tags)
{
    const auto is_separator = [](char c) { return c == ' ' || c == ','; };
    std::size_t separator = 0;
    while (separator < text.size() && !is_separator(text[separator]))
        ++separator;
    tags.push_back(text.substr(0, separator));
    while (separator < text.size()) {
        std::size_t next = separator + 1;
        while (next < text.size() && !is_separator(text[next]))
            ++next;
        std::string piece = text.substr(separator + 1, next - separator - 1);
        boost::algorithm::trim(piece, std::locale::classic());
        if (!piece.empty())
            tags.push_back(std::move(piece));
        separator = next;
    }
}

int read_header_from(int fd, std::string& date, string_list& tags)
{
    line_reader in{};
    in.fd = fd;
    return read_header(in, date, tags);
}

void report_open_failure()
{
    std::cout << "md file open failed!" << std::endl;
}

int read_mdfile(const char* path, std::string& date, string_list& tags)
{
    // O_NONBLOCK: a FIFO put in a post's place must not hang the run.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        report_open_failure();
        return 0;
    }
    const int result = read_header_from(fd, date, tags);
    ::close(fd);
    return result;
}

void load_date_tag(const string_list& md_files, string_list& md_dates, string_lists& md_tags)
{
    md_dates.reserve(md_files.size());
    md_tags.reserve(md_files.size());
    for (const std::string& path : md_files) {
        std::string date;
        string_list tags;
        read_mdfile(path.c_str(), date, tags);
        md_dates.push_back(std::move(date));
        md_tags.push_back(std::move(tags));
    }
}
