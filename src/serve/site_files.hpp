// Opening a file below a folder descriptor one segment at a time, without
// following any symbolic link, and the metadata an HTTP answer about it carries.
#pragma once

#include "io/file.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

struct opened_file {
    unique_fd fd;
    struct stat info {};
};

// The regular file named by `segments` below the folder `folder`, or no value
// when any segment is missing, a symbolic link, or not of the kind its place
// needs (folders before the last, a regular file last); errno then tells
// why when an open failed.
std::optional<opened_file> open_beneath(int folder, const std::vector<std::string>& segments);

// A file of the site root `root`, as open_beneath opens it, but as the index
// sees the tree: _post itself may be a link (followed, wherever it leads), and
// a post (_post/.../NAME.md) may be reached through links whose target stays
// inside the root, or inside the post folder _post leads to, and names no
// hidden file but a post.
std::optional<opened_file> open_site_file(int root, const std::vector<std::string>& segments);

// The Content-Type for a file name, by its extension.
std::string_view content_type_of(std::string_view name);

// A strong validator from the file's size and modification time.
std::string entity_tag_of(const struct stat& info);

// `when` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t when);

// The time of an HTTP date in its preferred form, or no value.
std::optional<std::time_t> parse_http_date(std::string_view text);

// A Range header's one range of a file of `size` bytes: [first, end), or
// unsatisfiable (416), or no value when the header is not one range of bytes
// this server answers (the whole file is sent then, as HTTP allows).
struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool satisfiable = true;
};
std::optional<byte_range> parse_byte_range(std::string_view range, std::uint64_t size);

// True when an If-None-Match list names `tag` (or is "*"), comparing weakly.
bool entity_tag_matches(std::string_view if_none_match, std::string_view tag);
