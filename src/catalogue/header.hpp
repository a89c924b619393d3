// The post header reader: date and tags from the first three lines of a post.
#pragma once

#include "catalogue/catalogue.hpp"

#include <string_view>
#include <vector>

// The most tags one post's tags line gives; the rest of the line is not
// indexed. A tag listed N times in one line puts N item lines of N tags in
// its list file, so without a bound a 64 KB line can fill a gigabyte.
constexpr std::size_t max_tags_per_post = 1000;

// What reading headers one after another reuses: the block a header is read
// into, and the tags of the header read last, which view that storage.
struct header_buffer {
    char block[4096];
    std::string spill; // a line that crosses blocks
    std::vector<std::string_view> tags;
    int read_error = 0; // the errno of a failed read, which ended the header early
    bool tags_cut = false; // the tags line held more than max_tags_per_post tags
};

// read_mdfile on a file already open for reading (the caller closes it),
// leaving the tags in buffer.tags; they stay valid until the next read into
// the same buffer.
int read_header_into(int fd, std::string& date, header_buffer& buffer);
// The same from a post's bytes already read whole: the tags view `bytes` (or the buffer).
int read_header_from(std::string_view bytes, std::string& date, header_buffer& buffer);

// Prints "md file open failed!" on standard output, unless the process said
// otherwise: a server's standard output is not the update's (the warning
// naming the post is on standard error either way).
void report_open_failure();
void show_open_failures(bool shown);

// The warning for a post whose tags beyond max_tags_per_post were not indexed.
void report_tags_cut(std::string_view path);

