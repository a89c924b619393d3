// The site's posts as the search command walks them, for the static search index: the scan's
// walk order, each post's tags as the header reader finds them (one scan, as the update's), its
// bytes read whole.
#include "search_index/site_index.hpp"

#include "catalogue/scan.hpp"
#include "catalogue/site_layout.hpp"

#include <fstream>
#include <sstream>

search_index_summary write_site_search_index(const std::string& index_dir, std::size_t threads)
{
    post_catalogue catalogue;
    scan_post_tree(std::string(post_dir), catalogue, threads);
    std::vector<search_index_post> posts;
    posts.reserve(catalogue.post_count());
    for (std::size_t i = 0; i < catalogue.post_count(); ++i)
        posts.push_back({std::move(catalogue.md_files[i]), std::move(catalogue.md_tags[i])});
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
