// Writes the post list of every main class into its folder, in catalogue order.
#include "writers/class_lists.hpp"

#include "catalogue/site_layout.hpp"

bool class_list_must_be_written(const std::string& path, std::span<const post_id> members, list_skips* skips)
{
    if (skips == nullptr)
        return true;
    return skips->must_write(path, skips->lost_a_member(path) || skips->any_changed(members));
}

void output_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                         const settled_posts& posts, work_pool& pool, list_skips* skips)
{
    for (std::size_t c = 0; c < catalogue.main_classes.size(); ++c) {
        std::string path = class_list_path(postdir, catalogue.main_classes[c]);
        if (!class_list_must_be_written(path, catalogue.class_posts[c], skips))
            continue;
        pool.submit([&catalogue, &posts, c, skips, path = std::move(path)] {
            write_post_list(path, posts.positions_of(catalogue.class_posts[c]), posts, skips);
        }, catalogue.class_posts[c].size());
    }
}

