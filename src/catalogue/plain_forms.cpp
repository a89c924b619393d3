// The catalogue's plain forms, each built on what the update itself calls.
#include "catalogue/plain_forms.hpp"

#include "catalogue/header.hpp"
#include "catalogue/scan.hpp"
#include "io/file.hpp"

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <limits>

// Wraps the update's own header reader and tree scan in calls that fill plain lists of strings. A
// single header goes from an open descriptor through a local buffer into the caller's strings, and
// the bulk load repeats that for each path. The tree load scans into a local catalogue, then turns
// post ids into paths. List results are appended, so lists meant to match by position must start
// out aligned.
int read_mdfile(const char* path, std::string& date, string_list& tags)
{
    // O_NONBLOCK: a FIFO put in a post's place must not hang the run.
    const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        report_open_failure();
        return 0;
    }
    header_buffer buffer;
    // A post with a good date line but no "> " on its third line gives 0 with `date` already set.
    const int result = read_header_into(fd.get(), date, buffer);
    // The tags are views into `buffer`, which ends with this call, so they are copied into strings
    // here.
    tags.insert(tags.end(), buffer.tags.begin(), buffer.tags.end());
    if (buffer.tags_cut)
        report_tags_cut(path);
    return result;
}

void load_date_tag(const string_list& md_files, string_list& md_dates, string_lists& md_tags)
{
    md_dates.reserve(md_files.size());
    md_tags.reserve(md_files.size());
    for (const std::string& path : md_files) {
        std::string date;
        string_list tags;
        // The result is not looked at: a post that fails still gets its entry, which keeps
        // positions in step with `md_files`.
        read_mdfile(path.c_str(), date, tags);
        md_dates.push_back(std::move(date));
        md_tags.push_back(std::move(tags));
    }
}

void initial_load(const std::string& postdir, string_list& main_classes, string_lists& sub_classes,
                  string_list& md_files, string_list& md_titles, string_list& md_updates,
                  string_lists& class_md_files, string_list_tables& sub_class_md_files)
{
    post_catalogue catalogue;
    scan_post_tree(postdir, catalogue, 1);
    const auto paths_of = [&](const post_ids& posts) {
        string_list paths;
        for (const post_id post : posts)
            paths.push_back(catalogue.md_files[index_of(post)]);
        return paths;
    };
    // The class lists copy their paths out of `catalogue.md_files`, so they must be built before
    // the moves below empty it.
    for (std::size_t c = 0; c < catalogue.main_classes.size(); ++c) {
        class_md_files.push_back(paths_of(catalogue.class_posts[c]));
        sub_class_md_files.emplace_back();
        for (const post_ids& posts : catalogue.sub_class_posts[c])
            sub_class_md_files.back().push_back(paths_of(posts));
    }
    std::move(catalogue.main_classes.begin(), catalogue.main_classes.end(), std::back_inserter(main_classes));
    std::move(catalogue.sub_classes.begin(), catalogue.sub_classes.end(), std::back_inserter(sub_classes));
    std::move(catalogue.md_files.begin(), catalogue.md_files.end(), std::back_inserter(md_files));
    std::move(catalogue.md_titles.begin(), catalogue.md_titles.end(), std::back_inserter(md_titles));
    std::move(catalogue.md_updates.begin(), catalogue.md_updates.end(), std::back_inserter(md_updates));
}

// Searches from the front, so the first of equal paths wins: "b" in {"a", "b", "b"} gives 1.
std::size_t find_md_index(const string_list& files, const std::string& path)
{
    const auto found = std::find(files.begin(), files.end(), path);
    return found == files.end() ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(found - files.begin());
}
