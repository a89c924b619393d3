// One post list per main class, _post/<main class>/mdfiles.xml.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes);

// The same for an update run: the posts already rendered, each class's posts
// given by their lines.
void output_class_md_xml(const std::string& postdir, const position_lists& class_lines,
                         const string_list& main_classes, const rendered_posts& posts);
