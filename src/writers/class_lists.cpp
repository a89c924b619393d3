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

