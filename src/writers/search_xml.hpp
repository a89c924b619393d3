// search.xml in the site root: the posts a search found and its time.
#pragma once

#include "catalogue/catalogue.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// The search.xml document for `hits` (post paths, in walk order) found in
// `seconds` of processor time, byte for byte as the search command writes it.
std::string search_xml_text(const string_list& hits, double seconds);

// The item line of one hit, as search.xml has it.
void append_search_item_line(std::string& out, const std::string& hit);

// A search's answer sent while the search runs, from some hit on: the same
// item lines in the same order, between a head and a tail that carries the
// count and the time, which are known only once the search is over.
inline constexpr std::string_view search_stream_head = "<data>\n\t<mdfile>\n";
std::string search_stream_tail(std::size_t hit_count, double seconds);
// The same from the count and the time text as a tail read back gave them.
std::string search_stream_tail_of_parts(std::string_view count_text, std::string_view time_text);

// The search.xml document put together again from the streamed form's parts:
// the count and the time text of its tail, and its item lines, one after the other.
std::string search_xml_of_parts(std::string_view count_text, std::string_view time_text,
                                std::string_view item_lines);
