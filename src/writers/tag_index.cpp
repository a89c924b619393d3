// Writes _post/tag.xml and one post list per tag in _post/_tag/. Tags are
// gathered in one pass with a hash map, so a site with many distinct tags
// costs no more than one with few.
#include "writers/tag_index.hpp"

#include "writers/output_file.hpp"
#include "writers/post_list.hpp"
#include "writers/xml_text.hpp"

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

// Every tag's posts, in catalogue order, a post once per time it carries the tag.
std::vector<std::vector<std::size_t>> gather_tags(const string_lists& md_tags,
                                                  string_list& tag_names)
{
    std::vector<std::vector<std::size_t>> tag_posts;
    std::unordered_map<std::string_view, std::size_t> tag_positions;
    for (std::size_t p = 0; p < md_tags.size(); ++p) {
        // In catalogue order each post's tags lie far from the last post's.
        if (p + 16 < md_tags.size())
            __builtin_prefetch(md_tags[p + 16].data());
        for (const std::string& tag : md_tags[p]) {
            // try_emplace makes no node for a tag that is there already.
            const auto [it, is_new] = tag_positions.try_emplace(tag, tag_names.size());
            if (is_new) {
                tag_names.push_back(tag);
                tag_posts.emplace_back();
            }
            tag_posts[it->second].push_back(p);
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

void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names)
{
    output_tag_xml(postdir, md_tags, render_posts(md_files, md_titles, md_dates, md_updates, md_tags),
                   tag_names);
}

void output_tag_xml(const std::string& postdir, const string_lists& md_tags,
                    const rendered_posts& posts, string_list& tag_names)
{
    const auto tag_posts = gather_tags(md_tags, tag_names);

    write_tag_index(postdir + "tag.xml", tag_names, tag_posts);

    for (std::size_t k = 0; k < tag_names.size(); ++k) {
        if (names_a_single_file(tag_names[k]))
            write_post_list(postdir + "_tag/" + tag_names[k] + ".xml", tag_posts[k], posts);
    }
}
