// Start-up (post and tag folders, config.xml), the dispatch table and the
// update run with its call order and timing.
#include "cli/app.hpp"

#include "catalogue/scan.hpp"
#include "io/cleanup.hpp"
#include "io/config.hpp"
#include "cli/search.hpp"
#include "writers/class_index.hpp"
#include "writers/class_lists.hpp"
#include "writers/ordering.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "io/site_lock.hpp"
#include "writers/post_list.hpp"
#include "writers/sitemap.hpp"
#include "writers/sub_class_lists.hpp"
#include "writers/tag_index.hpp"

#include <boost/filesystem.hpp>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <ctime>
#include <iostream>
#include <new>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace {

const std::string postdir = "_post/";
const std::string tagdir = "_post/_tag/";

const std::string product_url = MDINDEX_PRODUCT_URL;

// Beyond this a count read back from an old index is not believed.
constexpr std::size_t most_expected_posts = std::size_t{1} << 26;

// `path` without its trailing "/", so that a file standing there is seen as
// one. `_post` may be a link to the posts; a link anywhere below it would let
// a site's tree send index files out of the site, so `links_allowed` is false
// for the folders under it.
void ensure_folder(const std::string& path, bool links_allowed)
{
    const fs::path folder(path.substr(0, path.size() - 1));
    boost::system::error_code error;
    if (fs::is_directory(folder, error)) {
        if (!links_allowed && fs::is_symlink(fs::symlink_status(folder, error)))
            throw error_stop(folder.string(),
                             "it is a symbolic link; index files are not written through links");
        return;
    }
    if (fs::exists(fs::symlink_status(folder, error)))
        throw error_stop(folder.string(), "not a folder");
    if (!fs::create_directory(folder, error) && error)
        throw error_stop(folder.string(), "cannot create folder: " + error.message());
}

void print_greeting()
{
    std::cout << "Hello, Velnor!  " << product_url << '\n';
}

void print_completion(std::clock_t start, std::clock_t end)
{
    const double seconds = static_cast<double>(end - start) / 1000000.0;
    std::cout << "更新完成！耗时: " << seconds << "秒。(由 " << product_url << " 提供强力驱动)\n";
}

// Freeing the per-post sequences string by string takes longer than some
// writers do, and the process ends right after the run; so they are handed
// over here and left for the system to take back with the rest of the
// process. The pointers stay reachable, so leak checkers see no leak.
void keep_until_exit(std::vector<string_list>&& lists, string_lists&& tags)
{
    static auto* const kept_lists = new std::vector<std::vector<string_list>>();
    static auto* const kept_tags = new std::vector<string_lists>();
    kept_lists->push_back(std::move(lists));
    kept_tags->push_back(std::move(tags));
}

int dispatch(const std::vector<std::string>& words)
{
    if (words.size() == 1 && words[0] == "update")
        return run_update();
    if (words.size() == 2) {
        if (words[0] != "search")
            return 0;
        output_search_xml(words[1]);
        return write_failure_count() == 0 ? 1 : exit_write_failure;
    }
    print_greeting();
    return 1;
}

void report_error_stop(const std::string& path, const std::string& reason)
{
    std::cout.flush();
    report(path, reason);
}

// The number of posts the last run listed, read from the head of its
// mdfiles.xml; 0 when there is none or it cannot be read as one.
std::size_t previous_post_count()
{
    const int fd = ::open((postdir + "mdfiles.xml").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char head[128];
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got <= 0)
        return 0;
    const std::string_view text(head, static_cast<std::size_t>(got));
    const std::size_t tag = text.find("<num>");
    if (tag == std::string_view::npos)
        return 0;
    std::size_t count = 0;
    for (std::size_t i = tag + 5; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        count = count * 10 + static_cast<std::size_t>(text[i] - '0');
        if (count > most_expected_posts)
            return 0;
    }
    return count;
}

// Growing the per-post sequences by doubling moves every string again and
// again and faults in fresh memory each time. The last run's count, with
// room for some new posts, is a good guess; the room never written is never
// faulted in, and a wrong guess costs nothing but the growing.
void reserve_for_posts(std::size_t expected, string_list& md_files, string_list& md_titles,
                       string_list& md_updates, string_list& md_dates, string_lists& md_tags)
{
    if (expected == 0)
        return;
    expected += expected / 8;
    try {
        for (string_list* list : {&md_files, &md_titles, &md_updates, &md_dates})
            list->reserve(expected);
        md_tags.reserve(expected);
    } catch (const std::bad_alloc&) {
        // Only a guess: the sequences grow as they must.
    }
}

// Applies one ordering of the catalogue to what is read after it.
void put_in_order(const std::vector<std::size_t>& order, string_list& md_updates,
                  rendered_posts& posts)
{
    apply_sort_order(order, md_updates);
    apply_sort_order(order, posts.line_of_post);
}

} // namespace

int run_update()
{
    const update_lock lock = lock_site_for_update();
    ensure_output_descriptors("update");
    const std::clock_t start = std::clock();

    string_list main_classes;
    string_lists sub_classes;
    string_list md_files, md_titles, md_updates, md_dates;
    string_lists md_tags;
    position_lists class_lines;
    position_list_tables sub_class_lines;
    string_list tag_names;
    reserve_for_posts(previous_post_count(), md_files, md_titles, md_updates, md_dates, md_tags);

    // The headers are read during the walk, each post opened once, instead of
    // by load_date_tag after the class index: what is read is the same. The
    // class lists name posts by their position in walk order, which is also
    // the line each post is rendered as below.
    initial_load_with_headers(postdir, main_classes, sub_classes, md_files, md_titles, md_updates,
                              class_lines, sub_class_lines, md_dates, md_tags);
    if (!md_files.empty()) {
        output_class_xml(postdir, main_classes, sub_classes);
        // Each post's item line is escaped once, and its tags numbered, in walk order.
        rendered_posts posts = render_posts(md_files, md_titles, md_dates, md_updates, md_tags);
        const numbered_tags tags = number_tags(md_tags);
        // The two orderings of the catalogue. From here on the writers read
        // each post through its rendered line and its numbered tags, and the
        // site map the first update time: so only the update times (the
        // second key) and where each line stands are put in order. The
        // other sequences keep walk order, as the lines and tags do.
        put_in_order(sort_order(md_dates), md_updates, posts);
        output_all_md_xml(postdir, "archive.xml", posts);
        put_in_order(sort_order(md_updates), md_updates, posts);
        output_all_md_xml(postdir, "mdfiles.xml", posts);
        // Every writer from here on sees the catalogue in this order.
        settle_post_order(posts);
        output_class_md_xml(postdir, class_lines, main_classes, posts);
        output_sub_class_md_xml(postdir, main_classes, sub_class_lines, sub_classes, posts);
        output_tag_xml(postdir, tags, posts, tag_names);
        gen_sitemap(postdir, main_classes, sub_classes, tag_names, md_updates);
    }

    print_completion(start, std::clock());
    std::vector<string_list> per_post;
    for (string_list* list : {&md_files, &md_titles, &md_updates, &md_dates})
        per_post.push_back(std::move(*list));
    keep_until_exit(std::move(per_post), std::move(md_tags));
    return write_failure_count() == 0 ? 1 : exit_write_failure;
}

int run_mdindex(const std::vector<std::string>& words)
{
    // A write past a file-size limit then fails with EFBIG and is reported,
    // instead of the signal ending the run half way.
    std::signal(SIGXFSZ, SIG_IGN);
    remove_temporaries_on_signals();
    try {
        ensure_folder(postdir, true);
        ensure_folder(tagdir, false);
        read_config(config_file_name);
        return dispatch(words);
    } catch (const error_stop& e) {
        report_error_stop(e.path(), e.reason());
    } catch (const std::bad_alloc&) {
        report_error_stop(words.empty() ? "mdindex" : words[0], "out of memory");
    } catch (const std::exception& e) {
        report_error_stop(words.empty() ? "mdindex" : words[0], e.what());
    }
    return exit_error_stop;
}
