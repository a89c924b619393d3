// Writes _post/tag.xml and one post list per tag in _post/_tag/. Tags are
// numbered in one pass with a hash map, so a site with many distinct tags
// costs no more than one with few, and gathered by number.
#include "writers/tag_index.hpp"

#include "io/output_file.hpp"
#include "writers/post_list.hpp"
#include "writers/xml_text.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace {

// A name holding "/" would reach into another folder, and one holding NUL
// cannot be passed to the file system at all: such a tag keeps its entry in
// the tag index but gets no list file.
bool names_a_single_file(const std::string& tag)
{
    return tag.find('/') == std::string::npos && tag.find('\0') == std::string::npos;
}

// Every tag's posts, in catalogue order, a post once per time it carries the
// tag; `tag_names` gets the tags in order of first use in catalogue order.
std::vector<std::vector<std::size_t>> gather_tags(const numbered_tags& tags,
                                                  const rendered_posts& posts,
                                                  string_list& tag_names)
{
    constexpr std::uint32_t unseen = UINT32_MAX;
    std::vector<std::uint32_t> position_of_number(tags.names.size(), unseen);
    std::vector<std::vector<std::size_t>> tag_posts;
    const std::size_t count = posts.line_of_post.size();
    constexpr std::size_t ahead = 16;
    for (std::size_t p = 0; p < count; ++p) {
        // The posts' lines are far apart in catalogue order.
        if (p + 2 * ahead < count)
            __builtin_prefetch(&tags.starts[posts.line_of_post[p + 2 * ahead]]);
        if (p + ahead < count)
            __builtin_prefetch(&tags.numbers[tags.starts[posts.line_of_post[p + ahead]]]);
        const std::size_t line = posts.line_of_post[p];
        for (std::uint32_t t = tags.starts[line]; t < tags.starts[line + 1]; ++t) {
            std::uint32_t& position = position_of_number[tags.numbers[t]];
            if (position == unseen) {
                position = static_cast<std::uint32_t>(tag_names.size());
                tag_names.push_back(tags.names[tags.numbers[t]]);
                tag_posts.emplace_back();
            }
            tag_posts[position].push_back(p);
        }
    }
    return tag_posts;
}

void write_tag_index(const std::string& path, const string_list& tag_names,
                     const std::vector<std::vector<std::size_t>>& tag_posts)
{
    output_file file;
    if (!open_output(file, path))
        return;
    write_output(file, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n");
    std::string line;
    for (std::size_t k = 0; k < tag_names.size(); ++k) {
        line = "\t<item number=\"";
        line += std::to_string(tag_posts[k].size());
        line += "\" >";
        xml_escape(tag_names[k], line);
        line += "</item>\n";
        write_output(file, line);
    }
    write_output(file, "</data>");
    commit_output(file);
}

} // namespace

numbered_tags number_tags(const string_lists& md_tags)
{
    numbered_tags tags;
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    tags.starts.reserve(md_tags.size() + 1);
    std::size_t total = 0;
    for (const string_list& post_tags : md_tags)
        total += post_tags.size();
    tags.numbers.reserve(total);
    for (const string_list& post_tags : md_tags) {
        tags.starts.push_back(static_cast<std::uint32_t>(tags.numbers.size()));
        for (const std::string& tag : post_tags) {
            // try_emplace makes no node for a tag that is there already.
            const auto [it, is_new] =
                numbers.try_emplace(tag, static_cast<std::uint32_t>(tags.names.size()));
            if (is_new)
                tags.names.push_back(tag);
            tags.numbers.push_back(it->second);
        }
    }
    tags.starts.push_back(static_cast<std::uint32_t>(tags.numbers.size()));
    return tags;
}

void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names)
{
    output_tag_xml(postdir, number_tags(md_tags),
                   render_posts(md_files, md_titles, md_dates, md_updates, md_tags), tag_names);
}

void output_tag_xml(const std::string& postdir, const numbered_tags& tags,
                    const rendered_posts& posts, string_list& tag_names)
{
    const auto tag_posts = gather_tags(tags, posts, tag_names);

    write_tag_index(postdir + "tag.xml", tag_names, tag_posts);

    for (std::size_t k = 0; k < tag_names.size(); ++k) {
        if (names_a_single_file(tag_names[k]))
            write_post_list(postdir + "_tag/" + tag_names[k] + ".xml", tag_posts[k], posts);
    }
}
