// The Sitemaps 0.9 document sitemap.xml in the site root.
#pragma once

#include "catalogue/catalogue.hpp"

// Reads config.url from config.xml first; when it is missing the previous
// site map stays untouched and error_stop is thrown.
void gen_sitemap(const std::string& postdir, const string_list& main_classes,
                 const string_lists& sub_classes, const string_list& tag_names,
                 const string_list& md_updates);
