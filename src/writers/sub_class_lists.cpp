// Writes the post list of every sub class into its folder, in catalogue order.
#include "writers/class_lists.hpp"

#include "catalogue/site_layout.hpp"

void output_sub_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                             const settled_posts& posts, work_pool& pool)
{
    for (std::size_t c = 0; c < catalogue.sub_classes.size(); ++c) {
        for (std::size_t s = 0; s < catalogue.sub_classes[c].size(); ++s) {
            pool.submit([&postdir, &catalogue, &posts, c, s] {
                write_post_list(class_list_path(postdir, catalogue.main_classes[c] + "/" + catalogue.sub_classes[c][s]),
                                posts.positions_of(catalogue.sub_class_posts[c][s]), posts);
            }, catalogue.sub_class_posts[c][s].size());
        }
    }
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
    for (const string_lists& per_class : sub_class_md_files)
        catalogue.sub_class_posts.push_back(posts_named(per_class, catalogue));
    const rendered_posts rendered = render_posts(catalogue);
    const settled_posts settled(rendered, walk_order(catalogue.post_count()));
    work_pool pool(1);
    output_sub_class_md_xml(postdir, catalogue, settled, pool);
    pool.wait();
}
