// The class post lists: one per main class, _post/<main class>/mdfiles.xml, and
// one per sub class, _post/<main class>/<sub class>/mdfiles.xml.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

// Each main class's posts, in catalogue order: one task of `pool` per
// class, which the caller waits for.
void output_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                         const settled_posts& posts, work_pool& pool);

// The same for per-post sequences in catalogue order and class lists of post paths.
void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes);

// Each sub class's posts, in catalogue order: one task of `pool` per sub
// class, which the caller waits for.
void output_sub_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                             const settled_posts& posts, work_pool& pool);

// The same for per-post sequences in catalogue order and sub-class lists of post paths.
void output_sub_class_md_xml(const std::string& postdir, const string_list& md_files,
                             const string_list& md_titles, const string_list& md_dates,
                             const string_list& md_updates, const string_lists& md_tags,
                             const string_list& main_classes,
                             const string_list_tables& sub_class_md_files,
                             const string_lists& sub_classes);
