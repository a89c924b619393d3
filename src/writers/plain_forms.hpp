// The writers' entry points kept for the tests and the benchmarks, apart from
// what the update calls: each writer's form over plain per-post sequences in
// one order and class lists of post paths, the tag numbering on the calling
// thread, and the reference ordering of five sequences.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/tag_index.hpp"

#include <string>
#include <string_view>
#include <vector>

// The same for five per-post sequences standing in one order.
void output_all_md_xml(const std::string& postdir, std::string_view file_name, const string_list& md_files,
                       const string_list& md_titles, const string_list& md_dates,
                       const string_list& md_updates, const string_lists& md_tags);

// The same for per-post sequences in catalogue order and class lists of post paths.
void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes);

// The same for per-post sequences in catalogue order and sub-class lists of post paths.
void output_sub_class_md_xml(const std::string& postdir, const string_list& md_files,
                             const string_list& md_titles, const string_list& md_dates,
                             const string_list& md_updates, const string_lists& md_tags,
                             const string_list& main_classes,
                             const string_list_tables& sub_class_md_files,
                             const string_lists& sub_classes);

// The same for per-post sequences in catalogue order; sets `tag_names` to the tags in order.
void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names);

// On the calling thread, or with its work shared out to `pool` from
// `shared_from` posts.
numbered_tags number_tags(const post_catalogue& catalogue);

// Reads config.url from config.xml first; when it is missing the previous
// site map stays untouched and error_stop is thrown.
void gen_sitemap(const std::string& postdir, const string_list& main_classes,
                 const string_lists& sub_classes, const string_list& tag_names,
                 const string_list& md_updates);

// What the writers' plain forms share: a catalogue made of per-post
// sequences standing in one order (walk order of the result), the class
// lists given by post path turned into posts.
post_catalogue catalogue_of_sequences(const string_list& md_files, const string_list& md_titles,
                                      const string_list& md_dates, const string_list& md_updates,
                                      const string_lists& md_tags);

// Each list of post paths as posts of `catalogue`: the first post of each
// path; a path that is no known post is left out.
std::vector<post_ids> posts_named(const string_lists& path_lists, const post_catalogue& catalogue);

// True when `a` is greater than `b`, bytes compared as unsigned values.
bool cmp_string(std::string a, std::string b);

// Sorts `key` into non-increasing byte order and applies the same permutation
// to the four other sequences. Equal keys end in the order of an exchange sort
// that swaps neighbours whenever the left key is not greater than the right
// one, over n passes; this runs in O(n log n).
void sort_pair(string_list& key, string_list& second, string_list& third, string_lists& fourth,
               string_list& fifth);
