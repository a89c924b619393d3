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

// Every post's escaped item line, rendered once per run and copied whole
// into each list that names the post (a post stands in about nine). Lines
// keep the order they were rendered in; the orderings of the catalogue carry
// line_of_post along, and settle_post_order then finds each line's post.
struct rendered_posts {
    std::string item_lines;
    std::vector<std::size_t> line_starts;      // line k: [line_starts[k], line_starts[k + 1])
    std::vector<std::size_t> line_of_post;     // post position -> its line
    std::vector<std::size_t> position_of_line; // line -> post position
    // Post position -> where its line lies, once settle_post_order has run:
    // one lookup per line for the lists written after it.
    struct line_span {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<line_span> span_of_post;
};

// Renders the posts in their current order: line k is the post at position k.
rendered_posts render_posts(const string_list& md_files, const string_list& md_titles,
                            const string_list& md_dates, const string_list& md_updates,
                            const string_lists& md_tags);

// Brings position_of_line and span_of_post up to date after the catalogue was reordered.
void settle_post_order(rendered_posts& posts);

// The post positions, ascending, of the posts rendered as `lines`.
std::vector<std::size_t> positions_of_lines(const position_list& lines, const rendered_posts& posts);

// The positions of `post_paths` in md_files (the lines of render_posts on
// the same catalogue); a path that is not a known post is left out.
position_list lines_of_paths(const string_list& post_paths, const post_position_map& positions);

// write_post_list with the lines already rendered.
bool write_post_list(const std::string& path, std::span<const std::size_t> positions,
                     const rendered_posts& posts);

// output_all_md_xml with the lines already rendered.
void output_all_md_xml(const std::string& postdir, const char* file_name,
                       const rendered_posts& posts);
