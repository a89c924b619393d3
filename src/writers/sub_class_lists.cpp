// Writes the post list of every sub class into its folder, in catalogue order.
// The names go into the path as the file system gave them, so a backslash in
// a folder name still leads to that folder.
#include "writers/sub_class_lists.hpp"

void output_sub_class_md_xml(const std::string& postdir, const string_list& md_files,
                             const string_list& md_titles, const string_list& md_dates,
                             const string_list& md_updates, const string_lists& md_tags,
                             const string_list& main_classes,
                             const string_list_tables& sub_class_md_files,
                             const string_lists& sub_classes)
{
    const post_position_map positions = map_post_positions(md_files);
    position_list_tables sub_class_lines;
    for (const string_lists& per_class : sub_class_md_files) {
        sub_class_lines.emplace_back();
        for (const string_list& paths : per_class)
            sub_class_lines.back().push_back(lines_of_paths(paths, positions));
    }
    output_sub_class_md_xml(postdir, main_classes, sub_class_lines, sub_classes,
                            render_posts(md_files, md_titles, md_dates, md_updates, md_tags));
}

void output_sub_class_md_xml(const std::string& postdir, const string_list& main_classes,
                             const position_list_tables& sub_class_lines,
                             const string_lists& sub_classes, const rendered_posts& posts)
{
    for (std::size_t c = 0; c < sub_classes.size(); ++c) {
        for (std::size_t s = 0; s < sub_classes[c].size(); ++s)
            write_post_list(postdir + main_classes[c] + "/" + sub_classes[c][s] + "/mdfiles.xml",
                            positions_of_lines(sub_class_lines[c][s], posts), posts);
    }
}
