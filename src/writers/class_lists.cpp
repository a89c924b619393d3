// Writes the post list of every main class into its folder, in catalogue order.
#include "writers/class_lists.hpp"

void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes)
{
    output_class_md_xml(postdir, class_md_files, main_classes,
                        render_and_index_posts(md_files, md_titles, md_dates, md_updates, md_tags));
}

void output_class_md_xml(const std::string& postdir, const string_lists& class_md_files,
                         const string_list& main_classes, const rendered_posts& posts)
{
    for (std::size_t c = 0; c < main_classes.size(); ++c) {
        const auto listed = sorted_post_positions(class_md_files[c], posts.positions);
        write_post_list(postdir + main_classes[c] + "/mdfiles.xml", listed, posts);
    }
}
