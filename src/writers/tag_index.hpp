// The tag index _post/tag.xml and one post list per tag in _post/_tag/.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

// Fills `tag_names` with every distinct tag in order of first use.
void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names);

// The same, with the posts already rendered for this run.
void output_tag_xml(const std::string& postdir, const string_lists& md_tags,
                    const rendered_posts& posts, string_list& tag_names);
