// Renders search.xml: the hit count, the time and one item per post found;
// and the streamed form of the same items.
#include "writers/search_xml.hpp"

#include "writers/xml_text.hpp"

#include <sstream>

namespace {

// The stream's default format keeps six significant digits, so 0.01234567 becomes 0.0123457 and
// 0.00001 becomes 1e-05.
void append_time_text(std::string& out, double seconds)
{
    std::ostringstream time_text;
    time_text << seconds;
    xml_escape(time_text.str(), out);
}

} // namespace

// Adds to what `out` already holds, so one string can gather a whole list; only the hit is
// escaped.
void append_search_item_line(std::string& out, const std::string& hit)
{
    out += "\t\t<item>";
    xml_escape(hit, out);
    out += "</item>\n";
}

// The markup must stay the same as in search_xml_of_parts. No hits give a count of 0 and no item
// lines.
std::string search_xml_text(const string_list& hits, double seconds)
{
    std::string out = "<data>\n\t<num>" + std::to_string(hits.size()) + "</num>\n\t<time>";
    append_time_text(out, seconds);
    out += "</time>\n\t<mdfile>\n";
    for (const std::string& hit : hits)
        append_search_item_line(out, hit);
    out += "\t</mdfile>\n</data>";
    return out;
}

std::string search_stream_tail(std::size_t hit_count, double seconds)
{
    std::string time_text;
    append_time_text(time_text, seconds);
    return search_stream_tail_of_parts(std::to_string(hit_count), time_text);
}

// Closes the mdfile element search_stream_head opened, so it goes after the last item line. Both
// texts are inserted as they are, already escaped.
std::string search_stream_tail_of_parts(std::string_view count_text, std::string_view time_text)
{
    std::string out = "\t</mdfile>\n\t<num>";
    out += count_text;
    out += "</num>\n\t<time>";
    out += time_text;
    out += "</time>\n</data>";
    return out;
}

// Nothing is escaped here: `item_lines` must be finished lines, each with its line feed.
std::string search_xml_of_parts(std::string_view count_text, std::string_view time_text,
                                std::string_view item_lines)
{
    std::string out;
    // The fixed markup takes 63 bytes, so 64 spares the appends a reallocation.
    out.reserve(64 + count_text.size() + time_text.size() + item_lines.size());
    out += "<data>\n\t<num>";
    out += count_text;
    out += "</num>\n\t<time>";
    out += time_text;
    out += "</time>\n\t<mdfile>\n";
    out += item_lines;
    out += "\t</mdfile>\n</data>";
    return out;
}
