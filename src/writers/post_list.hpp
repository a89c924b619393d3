// The post list layout and the post item line, shared by every file that lists posts.
#pragma once

#include "catalogue/catalogue.hpp"

#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

// Appends the item line of the post at position `p` (ending in a line feed).
void append_post_item_line(std::string& out, std::size_t p, const string_list& md_files,
                           const string_list& md_titles, const string_list& md_dates,
                           const string_list& md_updates, const string_lists& md_tags);

// Writes `path` as a post list of the posts at `positions`, in that order.
// Returns false when the file could not be written (already reported).
bool write_post_list(const std::string& path, std::span<const std::size_t> positions,
                     const string_list& md_files, const string_list& md_titles,
                     const string_list& md_dates, const string_list& md_updates,
                     const string_lists& md_tags);

// Writes postdir + file_name as the list of every post in catalogue order.
void output_all_md_xml(const std::string& postdir, const char* file_name, const string_list& md_files,
                       const string_list& md_titles, const string_list& md_dates,
                       const string_list& md_updates, const string_lists& md_tags);

// Post path -> first position in md_files. The keys point into md_files, so
// the map is valid only while md_files is neither changed nor reordered.
using post_position_map = std::unordered_map<std::string_view, std::size_t>;

post_position_map map_post_positions(const string_list& md_files);

// What every list written after the final ordering shares, built once per
// run: each post's escaped item line, one after the other in catalogue
// order, so a post listed in many files is escaped once and copied whole,
// and where each post path stands.
struct rendered_posts {
    std::string item_lines;
    std::vector<std::size_t> line_starts; // post p: [line_starts[p], line_starts[p + 1])
    post_position_map positions;
};

rendered_posts render_posts(const string_list& md_files, const string_list& md_titles,
                            const string_list& md_dates, const string_list& md_updates,
                            const string_lists& md_tags);

// write_post_list with the lines already rendered.
bool write_post_list(const std::string& path, std::span<const std::size_t> positions,
                     const rendered_posts& posts);

// output_all_md_xml with the lines already rendered.
void output_all_md_xml(const std::string& postdir, const char* file_name,
                       const rendered_posts& posts);

// The positions of `post_paths` in ascending order; a path that is not a
// known post is left out.
std::vector<std::size_t> sorted_post_positions(const string_list& post_paths,
                                               const post_position_map& positions);
