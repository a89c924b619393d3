// The post header reader: date and tags from the first three lines of a post.
#pragma once

#include "catalogue/catalogue.hpp"

#include <string_view>
#include <vector>

// Reads the header of the post at `path`. Assigns `date` when the date line is
// found and appends the tags when the tags line is found. Returns 1 when all
// three header lines were found, 0 otherwise. A file that cannot be opened
// prints "md file open failed!" on standard output.
int read_mdfile(const char* path, std::string& date, string_list& tags);

// What reading headers one after another reuses: the block a header is read
// into, and the tags of the header read last, which view that storage.
struct header_buffer {
    char block[4096];
    std::string spill; // a line that crosses blocks
    std::vector<std::string_view> tags;
    int read_error = 0; // the errno of a failed read, which ended the header early
};

// read_mdfile on a file already open for reading (the caller closes it),
// leaving the tags in buffer.tags; they stay valid until the next read into
// the same buffer.
int read_header_into(int fd, std::string& date, header_buffer& buffer);

// Prints "md file open failed!" on standard output.
void report_open_failure();

// Runs read_mdfile over every post, appending one date and one tag list per post.
void load_date_tag(const string_list& md_files, string_list& md_dates, string_lists& md_tags);

