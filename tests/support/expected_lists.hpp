// Expected index files written out from their layout, for the writer tests:
// the declaration line, item lines and whole post lists, made here apart
// from the writers (only the escaper is shared).
#pragma once

#include "catalogue/catalogue.hpp"

#include <string>
#include <vector>

namespace testkit {

// The first line of every index file in the post folder.
inline const std::string xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// The per-post sequences of a writer test, standing in one order.
struct post_sequences {
    string_list files, titles, dates, updates;
    string_lists tags;
};

// A catalogue holding these posts (walk order: the order they stand in),
// without classes.
post_catalogue catalogue_of(const post_sequences& posts);

// The item line of the post at `p`.
std::string expected_item_line(const post_sequences& posts, std::size_t p);

// A whole post list of the posts at `positions`, in that order.
std::string expected_post_list(const post_sequences& posts, const std::vector<std::size_t>& positions);

// A post list of the given item lines.
std::string expected_post_list(const std::vector<std::string>& item_lines);

// The offsets file a post list's bytes call for, found line by line (the
// item lines are those after the first four, up to "\t</mdfile>"); `tag`,
// when given, is its etag line. Empty when the list is not laid out so.
std::string expected_list_offsets(const std::string& list, const std::string& tag = "");

} // namespace testkit
