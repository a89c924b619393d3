// The catalogue's entry points kept for the tests and the fuzz targets, apart
// from what the update and the search call: a header read by path, the scan
// with its lists as paths, a post's position by path.
#pragma once

#include "catalogue/catalogue.hpp"

#include <string>

// Reads the header of the post at `path`. Assigns `date` when the date line is
// found and appends the tags when the tags line is found. Returns 1 when all
// three header lines were found, 0 otherwise. A file that cannot be opened
// prints "md file open failed!" on standard output; one whose tags line holds
// more than max_tags_per_post tags gives the first of them and a warning.
int read_mdfile(const char* path, std::string& date, string_list& tags);

// Runs read_mdfile over every post, appending one date and one tag list per post.
void load_date_tag(const string_list& md_files, string_list& md_dates, string_lists& md_tags);

// The scan on one thread, with the class lists as post paths; the dates and
// tags it reads are left out.
void initial_load(const std::string& postdir, string_list& main_classes, string_lists& sub_classes,
                  string_list& md_files, string_list& md_titles, string_list& md_updates,
                  string_lists& class_md_files, string_list_tables& sub_class_md_files);

// First position of `path` in `files`, or the largest size_t when absent.
std::size_t find_md_index(const string_list& files, const std::string& path);
