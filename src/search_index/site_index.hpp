// The static search index of the site root in the working directory: its posts in walk order
// with the tags of their headers, read and indexed (static_index.hpp) into a folder.
#pragma once

#include "search_index/static_index.hpp"

#include <string>
#include <vector>

// Writes the index of every post below _post/ to `index_dir` (mdindex-publish gives OUT/_search).
search_index_summary write_site_search_index(const std::string& index_dir, std::size_t threads);

// The two halves of that run, apart for a benchmark that reads the posts before the index
// takes them: the posts below _post/ in walk order, their tags not yet read; and the reader
// the index is given, which reads a post whole and its tags from its header.
std::vector<search_index_post> list_site_posts(std::size_t threads);
bool read_site_post(search_index_post& post, std::string& text);
