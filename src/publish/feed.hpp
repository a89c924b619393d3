// feed.xml: an Atom 1.0 feed of the most recently updated posts, in the order of
// _post/mdfiles.xml, each with its post page's address and a text summary.
#pragma once

#include "publish/generated.hpp"

#include <ctime>
#include <string>
#include <string_view>

inline constexpr std::size_t feed_entry_count = 20;

std::string make_feed(const published_site& site);

// A modification time as RFC 3339 local time with its offset ("2024-05-06T07:08:09+02:00").
std::string rfc3339_time(const struct timespec& time);

// The start of a post's body (after its header lines) as one line of plain
// text, white space folded, cut at a character boundary to about `limit` bytes.
std::string post_summary(std::string_view post, std::size_t limit);
