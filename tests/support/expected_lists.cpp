/*
 * Builds, by plain string joining, the text that index files are expected to hold, and works out
 * from a finished list the byte offsets of its lines. One position picks the same post out of all
 * the parallel sequences to make an item line, and whole lists frame such lines with a fixed head
 * and tail. The offsets function relies on that same framing: it finds the items by line number
 * and refuses a text whose lines do not fit.
 */
#include "expected_lists.hpp"

#include "writers/xml_text.hpp"

namespace testkit {

namespace {

std::string escaped(const std::string& value)
{
    std::string out;
    xml_escape(value, out);
    return out;
}

} // namespace

post_catalogue catalogue_of(const post_sequences& posts)
{
    post_catalogue catalogue;
    catalogue.md_files = posts.files;
    catalogue.md_titles = posts.titles;
    catalogue.md_dates = posts.dates;
    catalogue.md_updates = posts.updates;
    catalogue.md_tags = posts.tags;
    return catalogue;
}

std::string expected_item_line(const post_sequences& posts, std::size_t p)
{
    std::string tags;
    // The space goes before each tag but the first, so tags a and b give "a b" and a post without
    // tags gives an empty attribute.
    for (std::size_t t = 0; t < posts.tags[p].size(); ++t)
        tags += (t == 0 ? "" : " ") + escaped(posts.tags[p][t]);
    return "\t\t<item date=\"" + escaped(posts.dates[p]) + "\" update=\"" + escaped(posts.updates[p]) +
           "\" title=\"" + escaped(posts.titles[p]) + "\" tags=\"" + tags + "\">" + escaped(posts.files[p]) +
           "</item>\n";
}

std::string expected_post_list(const std::vector<std::string>& item_lines)
{
    std::string text = xml_declaration + "<data>\n\t<num>" + std::to_string(item_lines.size()) +
                       "</num>\n\t<mdfile>\n";
    for (const std::string& line : item_lines)
        text += line;
    return text + "\t</mdfile>\n</data>";
}

std::string expected_post_list(const post_sequences& posts, const std::vector<std::size_t>& positions)
{
    std::vector<std::string> lines;
    for (const std::size_t p : positions)
        lines.push_back(expected_item_line(posts, p));
    return expected_post_list(lines);
}

std::string expected_list_offsets(const std::string& list, const std::string& tag)
{
    std::vector<std::size_t> line_starts{0};
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == '\n')
            line_starts.push_back(i + 1);
    // Four head lines, the closing mdfile line and the unended last line make six starts besides
    // the items, so 8 starts mean 2 items and fewer than six cannot be a list.
    if (line_starts.size() < 6)
        return "";
    const std::size_t items = line_starts.size() - 6;
    constexpr std::size_t stride = 200;
    std::string text = "mdindex-list-offsets 1\nbytes " + std::to_string(list.size()) + "\nitems " +
                       std::to_string(items) + "\nstride " + std::to_string(stride) + "\n" +
                       (tag.empty() ? "" : "etag " + tag + "\n");
    for (std::size_t item = 0; item < items; ++item)
        if (list.compare(line_starts[4 + item], 8, "\t\t<item ") != 0)
            return "";
    if (list.compare(line_starts[4 + items], 11, "\t</mdfile>\n") != 0)
        return "";
    // One offset per stride: 450 items give those of items 0, 200 and 400, and the closing line's
    // offset follows. A list without items gives only the latter.
    for (std::size_t item = 0; item < items; item += stride)
        text += std::to_string(line_starts[4 + item]) + "\n";
    return text + std::to_string(line_starts[4 + items]) + "\n";
}

} // namespace testkit
