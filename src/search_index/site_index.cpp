// The site's posts as the search command walks them, for the static search index: the scan's
// walk order, each post's tags as the header reader finds them, its bytes read whole.
#include "search_index/site_index.hpp"

#include "catalogue/header.hpp"
#include "catalogue/scan.hpp"
#include "catalogue/site_layout.hpp"

#include <fstream>
#include <sstream>

search_index_summary write_site_search_index(const std::string& index_dir, std::size_t threads)
{
    string_list main_classes, md_files, md_titles, md_updates;
    string_lists sub_classes, class_md_files;
    string_list_tables sub_class_md_files;
    initial_load(std::string(post_dir), main_classes, sub_classes, md_files, md_titles, md_updates, class_md_files,
                 sub_class_md_files);
    std::vector<search_index_post> posts;
    posts.reserve(md_files.size());
    for (const std::string& path : md_files) {
        std::string date;
        string_list tags;
        read_mdfile(path.c_str(), date, tags);
        posts.push_back({path, std::move(tags)});
    }
    const auto read = [](const std::string& path, std::string& text) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
        return true;
    };
    return write_static_search_index(posts, read, index_dir, threads);
}
