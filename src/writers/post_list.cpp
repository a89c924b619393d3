// Every file that lists posts is written here, so the layout and the item
// line exist once; each value is escaped, since titles, tags and paths come
// from file names and header lines that may hold anything.
#include "writers/post_list.hpp"

#include "writers/ordering.hpp"
#include "writers/output_file.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <numeric>

// The bytes of an item line around its values.
constexpr std::size_t item_line_frame_size =
    sizeof("\t\t<item date=\"\" update=\"\" title=\"\" tags=\"\"></item>\n") - 1;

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

namespace {

void append_rendered_line(std::string& out, const rendered_posts& posts, std::size_t p)
{
    const std::size_t line = posts.line_of_post[p];
    const std::size_t start = posts.line_starts[line];
    out.append(posts.item_lines, start, posts.line_starts[line + 1] - start);
}

// The layout around the item lines; `append_line(out, i)` appends the i-th.
template <class append_line_fn>
bool write_list_layout(const std::string& path, std::size_t count, append_line_fn append_line)
{
    output_file file;
    if (!open_output(file, path))
        return false;
    // One buffer for every list of the run: a fresh one per file would be
    // grown by doubling, and its new pages faulted in, thousands of times.
    static std::string text;
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n\t<num>";
    text += std::to_string(count);
    text += "</num>\n\t<mdfile>\n";
    for (std::size_t i = 0; i < count; ++i) {
        append_line(text, i);
        if (text.size() >= output_block_size) {
            write_output(file, text);
            text.clear();
        }
    }
    text += "\t</mdfile>\n</data>";
    write_output(file, text);
    return commit_output(file);
}

} // namespace

bool write_post_list(const std::string& path, std::span<const std::size_t> positions,
                     const string_list& md_files, const string_list& md_titles,
                     const string_list& md_dates, const string_list& md_updates,
                     const string_lists& md_tags)
{
    return write_list_layout(path, positions.size(), [&](std::string& out, std::size_t i) {
        append_post_item_line(out, positions[i], md_files, md_titles, md_dates, md_updates, md_tags);
    });
}

bool write_post_list(const std::string& path, std::span<const std::size_t> positions,
                     const rendered_posts& posts)
{
    return write_list_layout(path, positions.size(), [&](std::string& out, std::size_t i) {
        append_rendered_line(out, posts, positions[i]);
    });
}

void output_all_md_xml(const std::string& postdir, const char* file_name, const string_list& md_files,
                       const string_list& md_titles, const string_list& md_dates,
                       const string_list& md_updates, const string_lists& md_tags)
{
    write_list_layout(postdir + file_name, md_files.size(), [&](std::string& out, std::size_t p) {
        append_post_item_line(out, p, md_files, md_titles, md_dates, md_updates, md_tags);
    });
}

void output_all_md_xml(const std::string& postdir, const char* file_name,
                       const rendered_posts& posts)
{
    write_list_layout(postdir + file_name, posts.line_of_post.size(),
                      [&](std::string& out, std::size_t p) { append_rendered_line(out, posts, p); });
}

rendered_posts render_posts(const string_list& md_files, const string_list& md_titles,
                            const string_list& md_dates, const string_list& md_updates,
                            const string_lists& md_tags)
{
    rendered_posts posts;
    // Reserved up front: growing a buffer of a few hundred megabytes by
    // doubling would hold the old and the new copy at once.
    std::size_t expected_size = 0;
    for (std::size_t p = 0; p < md_files.size(); ++p) {
        expected_size += item_line_frame_size + md_files[p].size() + md_titles[p].size() +
                         md_dates[p].size() + md_updates[p].size();
        for (const std::string& tag : md_tags[p])
            expected_size += tag.size() + 1;
    }
    posts.item_lines.reserve(expected_size + expected_size / 64);
    posts.line_starts.reserve(md_files.size() + 1);
    for (std::size_t p = 0; p < md_files.size(); ++p) {
        posts.line_starts.push_back(posts.item_lines.size());
        append_post_item_line(posts.item_lines, p, md_files, md_titles, md_dates, md_updates,
                              md_tags);
    }
    posts.line_starts.push_back(posts.item_lines.size());
    posts.line_of_post.resize(md_files.size());
    std::iota(posts.line_of_post.begin(), posts.line_of_post.end(), std::size_t{0});
    posts.position_of_line = posts.line_of_post;
    return posts;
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

position_list lines_of_paths(const string_list& post_paths, const post_position_map& positions)
{
    position_list lines;
    lines.reserve(post_paths.size());
    for (const std::string& path : post_paths) {
        if (const auto it = positions.find(path); it != positions.end())
            lines.push_back(it->second);
    }
    return lines;
}

void settle_post_order(rendered_posts& posts)
{
    posts.position_of_line.resize(posts.line_of_post.size());
    for (std::size_t p = 0; p < posts.line_of_post.size(); ++p)
        posts.position_of_line[posts.line_of_post[p]] = p;
}

std::vector<std::size_t> positions_of_lines(const position_list& lines, const rendered_posts& posts)
{
    std::vector<std::size_t> positions;
    positions.reserve(lines.size());
    for (const std::size_t line : lines)
        positions.push_back(posts.position_of_line[line]);
    std::sort(positions.begin(), positions.end(), cmp_size_t);
    return positions;
}
