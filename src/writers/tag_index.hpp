// The tag index _post/tag.xml and one post list per tag in _post/_tag/.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

#include <cstdint>
#include <vector>

// Fills `tag_names` with every distinct tag in order of first use.
void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names);

// Every post's tags as numbers, taken in the order the posts were rendered
// (line k: the post rendered as line k), while that order still matches
// where their tags lie in memory. Numbers count distinct tags in order of
// first use in that order.
struct numbered_tags {
    string_list names;                      // number -> tag
    std::vector<std::uint32_t> numbers;     // the tags of line k: [starts[k], starts[k + 1])
    std::vector<std::uint32_t> starts;
};

numbered_tags number_tags(const string_lists& md_tags);

// The same as the first form, with the posts already rendered for this run
// and their tags numbered in the same line order.
void output_tag_xml(const std::string& postdir, const numbered_tags& tags,
                    const rendered_posts& posts, string_list& tag_names);
