// Renders search.xml: the hit count, the time and one item per post found.
#include "writers/search_xml.hpp"

#include "writers/xml_text.hpp"

#include <sstream>

std::string search_xml_text(const string_list& hits, double seconds)
{
    std::ostringstream time_text;
    time_text << seconds;
    std::string out = "<data>\n\t<num>" + std::to_string(hits.size()) + "</num>\n\t<time>";
    xml_escape(time_text.str(), out);
    out += "</time>\n\t<mdfile>\n";
    for (const std::string& hit : hits) {
        out += "\t\t<item>";
        xml_escape(hit, out);
        out += "</item>\n";
    }
    out += "\t</mdfile>\n</data>";
    return out;
}
