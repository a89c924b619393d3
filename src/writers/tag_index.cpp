// Writes _post/tag.xml and one post list per tag in _post/_tag/. Tags are
// numbered in one pass with a hash map, so a site with many distinct tags
// costs no more than one with few, and gathered by number.
#include "writers/tag_index.hpp"

#include "io/output_file.hpp"
#include "io/report.hpp"
#include "writers/post_list.hpp"
#include "writers/xml_text.hpp"

#include <cstdint>
#include <memory>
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

} // namespace

numbered_tags number_tags(const post_catalogue& catalogue)
{
    const string_lists& md_tags = catalogue.md_tags;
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

namespace {

// Every tag's posts, in catalogue order, a post once per time it carries the
// tag; `tag_names` gets the tags in order of first use in catalogue order.
std::vector<std::vector<catalogue_position>> gather_tags(const numbered_tags& tags,
                                                         const settled_posts& posts,
                                                         string_list& tag_names)
{
    constexpr std::uint32_t unseen = UINT32_MAX;
    std::vector<std::uint32_t> position_of_number(tags.names.size(), unseen);
    std::vector<std::vector<catalogue_position>> tag_posts;
    const post_ids& order = posts.order().posts;
    const std::size_t count = order.size();
    constexpr std::size_t ahead = 16;
    for (std::size_t p = 0; p < count; ++p) {
        // The posts' tags are far apart in catalogue order.
        if (p + 2 * ahead < count)
            __builtin_prefetch(&tags.starts[index_of(order[p + 2 * ahead])]);
        if (p + ahead < count)
            __builtin_prefetch(&tags.numbers[tags.starts[index_of(order[p + ahead])]]);
        const std::size_t line = index_of(order[p]);
        for (std::uint32_t t = tags.starts[line]; t < tags.starts[line + 1]; ++t) {
            std::uint32_t& position = position_of_number[tags.numbers[t]];
            if (position == unseen) {
                position = static_cast<std::uint32_t>(tag_names.size());
                tag_names.push_back(tags.names[tags.numbers[t]]);
                tag_posts.emplace_back();
            }
            tag_posts[position].push_back(static_cast<catalogue_position>(p));
        }
    }
    return tag_posts;
}

void write_tag_index(const std::string& path, const string_list& tag_names,
                     const std::vector<std::vector<catalogue_position>>& tag_posts)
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

// Tags are named one line each up to this many; the rest are counted, so a
// header of a hundred thousand such tags does not flood standard error.
constexpr std::size_t most_tags_told = 20;

// A tag that gets no list file is told once, with a post that carries it,
// so the writer of the post can find it.
void warn_of_tag_without_list(const std::string& tag, const std::vector<catalogue_position>& tag_posts,
                              const post_catalogue& catalogue, const settled_posts& posts)
{
    std::string shown;
    for (const char c : tag) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    const char* reason = tag.find('\0') != std::string::npos ? "a NUL byte" : "\"/\"";
    report_warning(catalogue.md_files[index_of(posts.post_at_position(tag_posts.front()))],
                   "the tag \"" + shown + "\" gets no list file, since it holds " + reason);
}

} // namespace

void output_tag_xml(const std::string& postdir, post_catalogue& catalogue, const numbered_tags& tags,
                    const settled_posts& posts, work_pool& pool)
{
    const auto tag_posts = std::make_shared<const std::vector<std::vector<catalogue_position>>>(
        gather_tags(tags, posts, catalogue.tag_names));
    const string_list& tag_names = catalogue.tag_names;

    pool.submit([&postdir, &tag_names, tag_posts] { write_tag_index(postdir + "tag.xml", tag_names, *tag_posts); });

    // Tags come in tasks of several, since most tags list only a few posts.
    constexpr std::size_t tags_per_task = 16;
    std::size_t without_list = 0;
    for (std::size_t first = 0; first < tag_names.size(); first += tags_per_task) {
        const std::size_t last = std::min(tag_names.size(), first + tags_per_task);
        pool.submit([&postdir, &tag_names, &posts, tag_posts, first, last] {
            for (std::size_t k = first; k < last; ++k) {
                if (names_a_single_file(tag_names[k]))
                    write_post_list(postdir + "_tag/" + tag_names[k] + ".xml", (*tag_posts)[k], posts);
            }
        });
        for (std::size_t k = first; k < last; ++k) {
            if (!names_a_single_file(tag_names[k]) && ++without_list <= most_tags_told)
                warn_of_tag_without_list(tag_names[k], (*tag_posts)[k], catalogue, posts);
        }
    }
    if (without_list > most_tags_told)
        report_warning(postdir + "_tag", std::to_string(without_list - most_tags_told) +
                                             " more tags get no list file, since they hold \"/\" or a NUL byte");
}

void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names)
{
    post_catalogue catalogue = catalogue_of_sequences(md_files, md_titles, md_dates, md_updates, md_tags);
    catalogue.tag_names = std::move(tag_names);
    const rendered_posts rendered = render_posts(catalogue);
    const settled_posts settled(rendered, walk_order(catalogue.post_count()));
    work_pool pool(1);
    output_tag_xml(postdir, catalogue, number_tags(catalogue), settled, pool);
    pool.wait();
    tag_names = std::move(catalogue.tag_names);
}
