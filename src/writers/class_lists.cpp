// Writes the post list of every main class into its folder, in catalogue order.
#include "writers/class_lists.hpp"

#include "catalogue/site_layout.hpp"

void output_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                         const settled_posts& posts, work_pool& pool)
{
    for (std::size_t c = 0; c < catalogue.main_classes.size(); ++c) {
        pool.submit([&postdir, &catalogue, &posts, c] {
            write_post_list(class_list_path(postdir, catalogue.main_classes[c]),
                            posts.positions_of(catalogue.class_posts[c]), posts);
        }, catalogue.class_posts[c].size());
    }
}

void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes)
{
    post_catalogue catalogue = catalogue_of_sequences(md_files, md_titles, md_dates, md_updates, md_tags);
    catalogue.main_classes = main_classes;
    catalogue.class_posts = posts_named(class_md_files, catalogue);
    const rendered_posts rendered = render_posts(catalogue);
    const settled_posts settled(rendered, walk_order(catalogue.post_count()));
    work_pool pool(1);
    output_class_md_xml(postdir, catalogue, settled, pool);
    pool.wait();
}
