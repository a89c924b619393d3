// The Sitemaps 0.9 document sitemap.xml in the site root.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

// Reads config.url from config.xml first; when it is missing the previous
// site map stays untouched and error_stop is thrown. The tags come in the
// order tag.xml lists them; every entry carries the date of
// `latest_update` (a time text).
void output_sitemap(const std::string& postdir, const string_list& main_classes, const string_lists& sub_classes,
                    const string_list& tag_names, std::string_view latest_update);

// output_sitemap for an update run: the date is that of the post updated last.
void gen_sitemap(const std::string& postdir, const post_catalogue& catalogue, const string_list& tag_names,
                 const settled_posts& posts);
