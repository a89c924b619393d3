// search.xml in the site root: the posts a search found and its time.
#pragma once

#include "catalogue/catalogue.hpp"

#include <string>

// The search.xml document for `hits` (post paths, in walk order) found in
// `seconds` of processor time, byte for byte as the search command writes it.
std::string search_xml_text(const string_list& hits, double seconds);
