// The static search index of the site root in the working directory: its posts in walk order
// with the tags of their headers, read and indexed (static_index.hpp) into a folder.
#pragma once

#include "search_index/static_index.hpp"

#include <string>

// Writes the index of every post below _post/ to `index_dir` (mdindex-publish gives OUT/_search).
search_index_summary write_site_search_index(const std::string& index_dir, std::size_t threads);
