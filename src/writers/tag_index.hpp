// The tag index _post/tag.xml and one post list per tag in _post/_tag/.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

// Fills catalogue.tag_names with every distinct tag in order of first use in
// catalogue order, writes tag.xml and every tag's list.
void output_tag_xml(const std::string& postdir, post_catalogue& catalogue, const settled_posts& posts);

// The same for per-post sequences in catalogue order; fills `tag_names`.
void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names);
