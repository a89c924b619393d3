// The writers' plain forms: each makes the catalogue, the rendered lines and
// the walk order the update would have, and calls the update's own writer.
#include "writers/plain_forms.hpp"

#include "io/work_pool.hpp"
#include "writers/class_lists.hpp"
#include "writers/post_list.hpp"
#include "writers/sitemap.hpp"

#include <unordered_map>

namespace {

// Calls `write` with the posts of `catalogue` settled in walk order and a
// pool of the calling thread alone, then waits for what it queued.
template <class write_fn>
void write_settled_in_walk_order(const post_catalogue& catalogue, write_fn write)
{
    // The settled lines are views into text that rendered owns, so it is declared first and
    // outlives both settled and the pool.
    const rendered_posts rendered = render_posts(catalogue);
    const settled_posts settled(rendered, walk_order(catalogue.post_count()));
    work_pool pool(1);
    write(settled, pool);
    // Queued tasks may still refer to settled and rendered, which go when this function returns.
    pool.wait();
}

} // namespace

// The overload taking rendered lines does the writing; the order given here is that of the
// sequences themselves, so nothing is sorted.
void output_all_md_xml(const std::string& postdir, std::string_view file_name, const string_list& md_files,
                       const string_list& md_titles, const string_list& md_dates,
                       const string_list& md_updates, const string_lists& md_tags)
{
    const post_catalogue catalogue = catalogue_of_sequences(md_files, md_titles, md_dates, md_updates, md_tags);
    output_all_md_xml(postdir, file_name, render_posts(catalogue), walk_order(catalogue.post_count()));
}

void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes)
{
    post_catalogue catalogue = catalogue_of_sequences(md_files, md_titles, md_dates, md_updates, md_tags);
    catalogue.main_classes = main_classes;
    // The paths are looked up in md_files, so the sequences must already be in the catalogue. List
    // i of class_md_files becomes entry i of class_posts.
    catalogue.class_posts = posts_named(class_md_files, catalogue);
    write_settled_in_walk_order(catalogue, [&](const settled_posts& settled, work_pool& pool) {
        output_class_md_xml(postdir, catalogue, settled, pool);
    });
}

void output_sub_class_md_xml(const std::string& postdir, const string_list& md_files,
                             const string_list& md_titles, const string_list& md_dates,
                             const string_list& md_updates, const string_lists& md_tags,
                             const string_list& main_classes,
                             const string_list_tables& sub_class_md_files,
                             const string_lists& sub_classes)
{
    post_catalogue catalogue = catalogue_of_sequences(md_files, md_titles, md_dates, md_updates, md_tags);
    catalogue.main_classes = main_classes;
    catalogue.sub_classes = sub_classes;
    // One call per outer entry, so sub_class_posts[c][s] holds the posts of
    // sub_class_md_files[c][s], even where a list comes out empty.
    for (const string_lists& per_class : sub_class_md_files)
        catalogue.sub_class_posts.push_back(posts_named(per_class, catalogue));
    write_settled_in_walk_order(catalogue, [&](const settled_posts& settled, work_pool& pool) {
        output_sub_class_md_xml(postdir, catalogue, settled, pool);
    });
}

void output_tag_xml(const std::string& postdir, const string_list& md_files,
                    const string_list& md_titles, const string_list& md_dates,
                    const string_list& md_updates, const string_lists& md_tags,
                    string_list& tag_names)
{
    const post_catalogue catalogue = catalogue_of_sequences(md_files, md_titles, md_dates, md_updates, md_tags);
    const numbered_tags tags = number_tags(catalogue);
    write_settled_in_walk_order(catalogue, [&](const settled_posts& settled, work_pool& pool) {
        const ordered_tags order = order_tags(tags, settled);
        output_tag_xml(postdir, catalogue, tags, order, settled, pool);
        // The order lives only until this lambda returns, before the helper's own wait, so tasks
        // that may still read it have to finish here.
        pool.wait();
        tag_names = order.names;
    });
}

numbered_tags number_tags(const post_catalogue& catalogue)
{
    // The pool form does the numbering; a pool of one has no thread but the caller's.
    work_pool calling_thread(1);
    return number_tags(catalogue, calling_thread);
}

void gen_sitemap(const std::string& postdir, const string_list& main_classes,
                 const string_lists& sub_classes, const string_list& tag_names,
                 const string_list& md_updates)
{
    // Only the first update time is passed on, so the order of md_updates decides which one.
    // Calling front() on an empty vector is undefined, hence the empty view.
    output_sitemap(postdir, main_classes, sub_classes, tag_names,
                  md_updates.empty() ? std::string_view() : std::string_view(md_updates.front()));
}

// Copies the sequences, so the catalogue does not depend on the caller's. Rendering reads all five
// at the same index, so they must be equally long; class lists are left for the caller to fill.
post_catalogue catalogue_of_sequences(const string_list& md_files, const string_list& md_titles,
                                      const string_list& md_dates, const string_list& md_updates,
                                      const string_lists& md_tags)
{
    post_catalogue catalogue;
    catalogue.md_files = md_files;
    catalogue.md_titles = md_titles;
    catalogue.md_dates = md_dates;
    catalogue.md_updates = md_updates;
    catalogue.md_tags = md_tags;
    return catalogue;
}

std::vector<post_ids> posts_named(const string_lists& path_lists, const post_catalogue& catalogue)
{
    // The keys are views into catalogue.md_files, which must stay unchanged while the map is in
    // use.
    std::unordered_map<std::string_view, post_id> post_of_path;
    post_of_path.reserve(catalogue.post_count());
    // emplace keeps the first post of a path, as find_md_index would find it.
    for (std::size_t p = 0; p < catalogue.post_count(); ++p)
        post_of_path.emplace(catalogue.md_files[p], post_at(p));
    std::vector<post_ids> lists;
    for (const string_list& paths : path_lists) {
        // Added before any lookup, so a list without known posts still keeps its place. With
        // md_files a, b, a, the list b, x, a, a gives posts 1, 0, 0: order and repeats stay, x
        // drops out.
        post_ids& posts = lists.emplace_back();
        for (const std::string& path : paths) {
            if (const auto it = post_of_path.find(path); it != post_of_path.end())
                posts.push_back(it->second);
        }
    }
    return lists;
}

// Strict, so equal strings give false. "b" beats "a", "ab" beats its prefix "a", and a byte of
// 0x80 or more beats any ASCII letter.
bool cmp_string(std::string a, std::string b)
{
    // std::string compares through char_traits<char>, which compares as unsigned char.
    return a.compare(b) > 0;
}
