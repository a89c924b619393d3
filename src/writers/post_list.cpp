// Every file that lists posts is written here, so the layout and the item
// line exist once; each value is escaped, since titles, tags and paths come
// from file names and header lines that may hold anything.
#include "writers/post_list.hpp"

#include "writers/ordering.hpp"
#include "writers/output_file.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <numeric>

void append_post_item_line(std::string& out, std::size_t p, const string_list& md_files,
                           const string_list& md_titles, const string_list& md_dates,
                           const string_list& md_updates, const string_lists& md_tags)
{
    out += "\t\t<item date=\"";
    xml_escape(md_dates[p], out);
    out += "\" update=\"";
    xml_escape(md_updates[p], out);
    out += "\" title=\"";
    xml_escape(md_titles[p], out);
    out += "\" tags=\"";
    const string_list& tags = md_tags[p];
    for (std::size_t t = 0; t < tags.size(); ++t) {
        if (t != 0)
            out += ' ';
        xml_escape(tags[t], out);
    }
    out += "\">";
    xml_escape(md_files[p], out);
    out += "</item>\n";
}

bool write_post_list(const std::string& path, std::span<const std::size_t> positions,
                     const string_list& md_files, const string_list& md_titles,
                     const string_list& md_dates, const string_list& md_updates,
                     const string_lists& md_tags)
{
    output_file file;
    if (!open_output(file, path))
        return false;
    write_output(file, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n\t<num>");
    write_output(file, std::to_string(positions.size()));
    write_output(file, "</num>\n\t<mdfile>\n");
    // write_output collects the lines and hands them on in large blocks.
    std::string line;
    for (const std::size_t p : positions) {
        line.clear();
        append_post_item_line(line, p, md_files, md_titles, md_dates, md_updates, md_tags);
        write_output(file, line);
    }
    write_output(file, "\t</mdfile>\n</data>");
    return commit_output(file);
}

void output_all_md_xml(const std::string& postdir, const char* file_name, const string_list& md_files,
                       const string_list& md_titles, const string_list& md_dates,
                       const string_list& md_updates, const string_lists& md_tags)
{
    std::vector<std::size_t> every_post(md_files.size());
    std::iota(every_post.begin(), every_post.end(), std::size_t{0});
    write_post_list(postdir + file_name, every_post, md_files, md_titles, md_dates, md_updates,
                    md_tags);
}

post_position_map map_post_positions(const string_list& md_files)
{
    post_position_map positions;
    positions.reserve(md_files.size());
    // emplace keeps the first position of a path, as a front-to-back search would find it.
    for (std::size_t p = 0; p < md_files.size(); ++p)
        positions.emplace(md_files[p], p);
    return positions;
}

std::vector<std::size_t> sorted_post_positions(const string_list& post_paths,
                                               const post_position_map& positions)
{
    std::vector<std::size_t> found;
    found.reserve(post_paths.size());
    for (const std::string& path : post_paths) {
        if (const auto it = positions.find(path); it != positions.end())
            found.push_back(it->second);
    }
    std::sort(found.begin(), found.end(), cmp_size_t);
    return found;
}
