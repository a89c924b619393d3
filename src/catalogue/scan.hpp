// The post tree scan: one walk of the post folder fills the catalogue.
#pragma once

#include "catalogue/catalogue.hpp"

#include <string_view>

// Walks `postdir` ("_post/") and appends, in walk order, every post's path,
// title and update time, every main class with its sub classes, and the post
// paths below each class and sub class. Symbolic links to folders are not
// entered and name no class. File-system errors are thrown as
// boost::filesystem::filesystem_error.
void initial_load(const std::string& postdir, string_list& main_classes, string_lists& sub_classes,
                  string_list& md_files, string_list& md_titles, string_list& md_updates,
                  string_lists& class_md_files, string_list_tables& sub_class_md_files);

// initial_load as an update run uses it: it also reads every post's header
// into md_dates and md_tags, as load_date_tag would, so each post file is
// opened once, and it lists each class's posts by their position in walk
// order (the post's index in md_files as returned) instead of by post path,
// which a large site would hold several times over.
void initial_load_with_headers(const std::string& postdir, string_list& main_classes,
                               string_lists& sub_classes, string_list& md_files,
                               string_list& md_titles, string_list& md_updates,
                               position_lists& class_posts, position_list_tables& sub_class_posts,
                               string_list& md_dates, string_lists& md_tags);

// True when `name` is a post's file name: its extension, from the last ".", is exactly ".md".
bool has_post_extension(std::string_view name);
