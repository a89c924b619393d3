// The post header reader. Only the first three lines of a post are read, in
// blocks straight from the file, however long the post or its lines are.
#include "catalogue/header.hpp"

#include "io/file.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string_view>
#include <unistd.h>

namespace {

// Reads lines from a file descriptor the way std::getline reads them: the
// line feed ends a line and is dropped; every other byte is kept. A line
// that lies within one block is handed out where it lies; only one that
// crosses blocks is gathered in `spill`.
struct line_reader {
    int fd; // -1: the lines are those of `bytes`, already in memory
    header_buffer& storage;
    std::string_view bytes;
    const char* data = nullptr; // the block or `bytes`
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_end = false;
    bool read_before = false;
};

// A header nearly always lies in a post's first few hundred bytes, and the
// kernel's copy of what is read is a good share of a whole update's work:
// the first read asks for this much, the ones after it for a whole block.
constexpr std::size_t first_read_size = 512;

bool refill(line_reader& in)
{
    if (in.at_end)
        return false;
    if (in.fd < 0) {
        in.at_end = true;
        in.data = in.bytes.data();
        in.begin = 0;
        in.end = in.bytes.size();
        return in.end > 0;
    }
    const std::size_t wanted = in.read_before ? sizeof in.storage.block : first_read_size;
    in.read_before = true;
    const ssize_t got = read_some(in.fd, in.storage.block, wanted);
    if (got <= 0) {
        // A read error ends the header like the end of the file; the caller
        // learns of it from read_error.
        if (got < 0)
            in.storage.read_error = errno;
        in.at_end = true;
        return false;
    }
    in.data = in.storage.block;
    in.begin = 0;
    in.end = static_cast<std::size_t>(got);
    return true;
}

enum class line_status { none, ended_by_line_feed, ended_by_end_of_file };

// Reads one line, keeping at most `keep` bytes of it (the rest is skipped),
// and tells how the line ended. `line` stays valid until the next read.
line_status read_line(line_reader& in, std::string_view& line, std::size_t keep)
{
    bool got_any = false;
    bool spilled = false;
    for (;;) {
        if (in.begin == in.end && !refill(in)) {
            // Bytes without a line feed before the end were all spilled.
            line = got_any ? std::string_view(in.storage.spill) : std::string_view();
            return got_any ? line_status::ended_by_end_of_file : line_status::none;
        }
        got_any = true;
        const char* start = in.data + in.begin;
        const std::size_t available = in.end - in.begin;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : available;
        in.begin += feed ? length + 1 : length;
        if (feed && !spilled) {
            line = std::string_view(start, std::min(length, keep));
            return line_status::ended_by_line_feed;
        }
        std::string& spill = in.storage.spill;
        if (!spilled) {
            spill.clear();
            spilled = true;
        }
        if (spill.size() < keep)
            spill.append(start, std::min(length, keep - spill.size()));
        if (feed) {
            line = spill;
            return line_status::ended_by_line_feed;
        }
    }
}

bool begins_with(std::string_view line, const char* prefix)
{
    return line.size() >= 2 && line[0] == prefix[0] && line[1] == prefix[1];
}

// The white space of the "C" locale, which is what the header trims.
bool is_c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_left(std::string_view text)
{
    std::size_t first = 0;
    while (first < text.size() && is_c_space(text[first]))
        ++first;
    return text.substr(first);
}

std::string_view trim(std::string_view text)
{
    text = trim_left(text);
    std::size_t length = text.size();
    while (length > 0 && is_c_space(text[length - 1]))
        --length;
    return text.substr(0, length);
}

// The pieces split_tags keeps, as views of `text`, up to max_tags_per_post;
// false when a further piece was left out.
bool split_tag_views(std::string_view text, std::vector<std::string_view>& tags)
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
        const std::string_view piece = trim(text.substr(separator + 1, next - separator - 1));
        if (!piece.empty()) {
            if (tags.size() == max_tags_per_post)
                return false;
            tags.push_back(piece);
        }
        separator = next;
    }
    return true;
}

int read_header(line_reader& in, std::string& date, std::vector<std::string_view>& tags, bool& tags_cut)
{
    constexpr std::size_t whole_line = std::string::npos;
    std::string_view line;
    // The title line only has to begin with "# " and end with a line feed.
    if (read_line(in, line, 2) != line_status::ended_by_line_feed || !begins_with(line, "# "))
        return 0;

    if (read_line(in, line, whole_line) == line_status::none || !begins_with(line, "> "))
        return 0;
    date.assign(trim_left(line.substr(2)));

    if (read_line(in, line, whole_line) == line_status::none || !begins_with(line, "> "))
        return 0;
    tags_cut = !split_tag_views(trim(line.substr(2)), tags);
    return 1;
}

} // namespace

int read_header_into(int fd, std::string& date, header_buffer& buffer)
{
    buffer.tags.clear();
    buffer.read_error = 0;
    buffer.tags_cut = false;
    line_reader in{fd, buffer, {}};
    return read_header(in, date, buffer.tags, buffer.tags_cut);
}

int read_header_from(std::string_view bytes, std::string& date, header_buffer& buffer)
{
    buffer.tags.clear();
    buffer.read_error = 0;
    buffer.tags_cut = false;
    line_reader in{-1, buffer, bytes};
    return read_header(in, date, buffer.tags, buffer.tags_cut);
}

namespace {

std::atomic<bool> open_failures_shown{true};

} // namespace

void show_open_failures(bool shown)
{
    open_failures_shown.store(shown, std::memory_order_relaxed);
}

void report_open_failure()
{
    if (open_failures_shown.load(std::memory_order_relaxed))
        std::cout << "md file open failed!" << std::endl;
}

void report_tags_cut(std::string_view path)
{
    report_warning(path, "its tags line holds more than " + std::to_string(max_tags_per_post) +
                             " tags; only the first " + std::to_string(max_tags_per_post) + " are indexed");
}

