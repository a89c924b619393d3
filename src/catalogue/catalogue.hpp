// The containers of one update run and the small helpers every stage shares.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// One string per post, per class or per tag; positions line up across the
// per-post sequences (md_files, md_titles, md_updates, md_dates, md_tags).
using string_list = std::vector<std::string>;
// Per post its tags; per main class its sub classes or post paths.
using string_lists = std::vector<string_list>;
// Per main class, per sub class, its post paths.
using string_list_tables = std::vector<string_lists>;

// Post positions in walk order (the order the scan met the posts), per main
// class and per sub class: the class lists of an update run.
using position_list = std::vector<std::size_t>;
using position_lists = std::vector<position_list>;
using position_list_tables = std::vector<position_lists>;

// Local time as "%Y-%m-%d %H:%M:%S"; empty when the conversion fails or the
// text would not fit 19 characters (years past 9999).
std::string time2str(std::time_t t);

// Turns every backslash into "/", in place.
void slash_transform(std::string& s);

// First position of `path` in `files`, or the largest size_t when absent.
std::size_t find_md_index(const string_list& files, const std::string& path);
