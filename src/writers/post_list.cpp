// Every file that lists posts is written here, so the layout and the item
// line exist once; each value is escaped, since titles, tags and paths come
// from file names and header lines that may hold anything.
#include "writers/post_list.hpp"

#include "io/output_file.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <functional>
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

// A list's lines lie all over the rendered text, which at a million posts is
// a few hundred megabytes: each line is a cache miss, and so is the lookup
// of where it starts. Asking for them a few lines ahead, in stages (the
// post's line, then where that line starts, then its bytes), lets the
// misses overlap instead of each waiting for the one before.
constexpr std::size_t prefetch_distance = 8;

void prefetch_bytes(const char* first, const char* last)
{
    for (const char* at = first; at < last; at += 64)
        __builtin_prefetch(at);
    __builtin_prefetch(last - 1);
}

// write_list_layout over rendered lines; `post_at(i)` is the post position
// of the list's i-th line.
template <class post_at_fn>
bool write_rendered_list(const std::string& path, std::size_t count, const rendered_posts& posts,
                         post_at_fn post_at)
{
    const std::size_t* line_of_post = posts.line_of_post.data();
    const std::size_t* line_starts = posts.line_starts.data();
    const char* lines = posts.item_lines.data();
    return write_list_layout(path, count, [&](std::string& out, std::size_t i) {
        if (i + 3 * prefetch_distance < count)
            __builtin_prefetch(line_of_post + post_at(i + 3 * prefetch_distance));
        if (i + 2 * prefetch_distance < count)
            __builtin_prefetch(line_starts + line_of_post[post_at(i + 2 * prefetch_distance)]);
        if (i + prefetch_distance < count) {
            const std::size_t ahead = line_of_post[post_at(i + prefetch_distance)];
            prefetch_bytes(lines + line_starts[ahead], lines + line_starts[ahead + 1]);
        }
        const std::size_t line = line_of_post[post_at(i)];
        out.append(lines + line_starts[line], line_starts[line + 1] - line_starts[line]);
    });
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
    if (posts.span_of_post.size() != posts.line_of_post.size())
        return write_rendered_list(path, positions.size(), posts,
                                   [&](std::size_t i) { return positions[i]; });
    // The same lines, with one lookup of where each lies instead of two.
    const rendered_posts::line_span* spans = posts.span_of_post.data();
    const char* lines = posts.item_lines.data();
    const std::size_t count = positions.size();
    return write_list_layout(path, count, [&](std::string& out, std::size_t i) {
        if (i + 2 * prefetch_distance < count)
            __builtin_prefetch(spans + positions[i + 2 * prefetch_distance]);
        if (i + prefetch_distance < count) {
            const rendered_posts::line_span ahead = spans[positions[i + prefetch_distance]];
            prefetch_bytes(lines + ahead.begin, lines + ahead.end);
        }
        const rendered_posts::line_span span = spans[positions[i]];
        out.append(lines + span.begin, span.end - span.begin);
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
    write_rendered_list(postdir + file_name, posts.line_of_post.size(), posts,
                        [](std::size_t p) { return p; });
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
    const std::size_t count = posts.line_of_post.size();
    posts.position_of_line.resize(count);
    posts.span_of_post.resize(count);
    for (std::size_t p = 0; p < count; ++p) {
        if (p + prefetch_distance < count)
            __builtin_prefetch(&posts.line_starts[posts.line_of_post[p + prefetch_distance]]);
        const std::size_t line = posts.line_of_post[p];
        posts.position_of_line[line] = p;
        posts.span_of_post[p] = {posts.line_starts[line], posts.line_starts[line + 1]};
    }
}

std::vector<std::size_t> positions_of_lines(const position_list& lines, const rendered_posts& posts)
{
    std::vector<std::size_t> positions;
    positions.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i + prefetch_distance < lines.size())
            __builtin_prefetch(&posts.position_of_line[lines[i + prefetch_distance]]);
        positions.push_back(posts.position_of_line[lines[i]]);
    }
    // cmp_size_t's order; std::less lets the comparison be inlined, where a
    // function pointer costs a call for each of the millions of comparisons.
    std::sort(positions.begin(), positions.end(), std::less<std::size_t>());
    return positions;
}
