// One post list per sub class, _post/<main class>/<sub class>/mdfiles.xml.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

void output_sub_class_md_xml(const std::string& postdir, const string_list& md_files,
                             const string_list& md_titles, const string_list& md_dates,
                             const string_list& md_updates, const string_lists& md_tags,
                             const string_list& main_classes,
                             const string_list_tables& sub_class_md_files,
                             const string_lists& sub_classes);

// The same for an update run: the posts already rendered, each sub class's
// posts given by their lines.
void output_sub_class_md_xml(const std::string& postdir, const string_list& main_classes,
                             const position_list_tables& sub_class_lines,
                             const string_lists& sub_classes, const rendered_posts& posts);
