// search_index_writer: writes the static search index of the site root it runs in to _search/,
// as mdindex-publish writes it into its output, for the front end's tests and benchmarks of a
// static host. Prints one line with what it wrote.
#include "catalogue/header.hpp"
#include "catalogue/scan.hpp"
#include "io/file.hpp"
#include "search_index/static_index.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

int main()
{
    string_list main_classes, md_files, md_titles, md_updates;
    string_lists sub_classes, class_md_files;
    string_list_tables sub_class_md_files;
    initial_load("_post/", main_classes, sub_classes, md_files, md_titles, md_updates, class_md_files, sub_class_md_files);
    std::vector<search_index_post> posts;
    for (const std::string& path : md_files) {
        std::string date;
        string_list tags;
        read_mdfile(path.c_str(), date, tags);
        posts.push_back({path, std::move(tags)});
    }
    const auto read = [](const std::string& path, std::string& text) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
        return static_cast<bool>(in);
    };
    const search_index_summary summary = write_static_search_index(posts, read, "_search", 4);
    std::printf("posts %zu rebuilt %d delta %zu index_bytes %llu written_bytes %llu pieces %zu\n", summary.posts,
                summary.rebuilt ? 1 : 0, summary.delta_posts, static_cast<unsigned long long>(summary.index_bytes),
                static_cast<unsigned long long>(summary.written_bytes), summary.written_pieces);
    return summary.ok ? 0 : 2;
}
