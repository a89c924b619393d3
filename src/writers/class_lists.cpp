// Writes the post list of every main class into its folder, in catalogue order.
#include "writers/class_lists.hpp"

void output_class_md_xml(const std::string& postdir, const string_list& md_files,
                         const string_list& md_titles, const string_list& md_dates,
                         const string_list& md_updates, const string_lists& md_tags,
                         const string_lists& class_md_files, const string_list& main_classes)
{
    const post_position_map positions = map_post_positions(md_files);
    position_lists class_lines;
    for (const string_list& paths : class_md_files)
        class_lines.push_back(lines_of_paths(paths, positions));
    output_class_md_xml(postdir, class_lines, main_classes,
                        render_posts(md_files, md_titles, md_dates, md_updates, md_tags));
}

void output_class_md_xml(const std::string& postdir, const position_lists& class_lines,
                         const string_list& main_classes, const rendered_posts& posts)
{
    for (std::size_t c = 0; c < main_classes.size(); ++c)
        write_post_list(postdir + main_classes[c] + "/mdfiles.xml",
                        positions_of_lines(class_lines[c], posts), posts);
}
