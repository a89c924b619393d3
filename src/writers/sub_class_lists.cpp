// Writes the post list of every sub class into its folder, in catalogue order.
#include "writers/class_lists.hpp"

#include "catalogue/site_layout.hpp"

void output_sub_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                             const settled_posts& posts, work_pool& pool, list_skips* skips)
{
    // main_classes, sub_classes and sub_class_posts run in parallel: the same c, and s within it,
    // must pick out one sub class in each.
    for (std::size_t c = 0; c < catalogue.sub_classes.size(); ++c) {
        for (std::size_t s = 0; s < catalogue.sub_classes[c].size(); ++s) {
            std::string path = class_list_path(postdir, catalogue.main_classes[c] + "/" + catalogue.sub_classes[c][s]);
            if (!class_list_must_be_written(path, catalogue.sub_class_posts[c][s], skips))
                continue;
            // The task may run after the loop has moved on, so it owns path and copies c and s;
            // catalogue, posts and what skips points to must outlive it.
            pool.submit([&catalogue, &posts, c, s, skips, path = std::move(path)] {
                write_post_list(path, posts.positions_of(catalogue.sub_class_posts[c][s]), posts, skips);
            }, catalogue.sub_class_posts[c][s].size());
        }
    }
}

