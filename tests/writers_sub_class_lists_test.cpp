// The post list of every sub class, _post/<main class>/<sub class>/mdfiles.xml.
#include "writers/class_lists.hpp"

#include "expected_lists.hpp"
#include "test_support.hpp"
#include "writers/plain_forms.hpp"

namespace {

namespace fs = testkit::fs;

// Five parallel sequences: files, titles, dates, updates and tags. A post is named by its
// position, so 0 is page.md and 3 is z.md, whose folder has a backslash in its name.
const testkit::post_sequences cat{
    {"_post/n/linux/kernel/page.md", "_post/n/top.md", "_post/n/linux/setup.md", "_post/n/x\\y/z.md"},
    {"page", "top", "setup", "z"},
    {"2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"},
    {"u0", "u1", "u2", "u3"},
    {{"k"}, {}, {"l", "k"}, {}}};

std::string list_of(const testkit::post_sequences& posts, const std::vector<std::size_t>& positions)
{
    return testkit::expected_post_list(posts, positions);
}

// Counts regular files at any depth and skips folders, so a list written to an unexpected place
// below the folder also changes the total.
std::size_t files_below(const fs::path& folder)
{
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        count += fs::is_regular_file(it->status()) ? 1 : 0;
    return count;
}

TEST(SubClassLists, EverySubClassGetsItsListAndAMainClassAloneGetsNone)
{
    testkit::temp_dir dir;
    const std::string postdir = dir.path().string() + "/_post/";
    // The folders exist before the call, "bare" included, so a list wrongly written for a main
    // class would have somewhere to land and be counted.
    for (const char* folder : {"n/linux/kernel", "n/empty", "n/x\\y", "bare"})
        fs::create_directories(postdir + folder);

    const string_list main_classes{"n", "bare"};
    const string_lists sub_classes{{"linux", "linux/kernel", "empty", "x\\y"}, {}};
    // Walk order, with one path that names no known post.
    const string_list_tables sub_class_md_files{
        {{"_post/n/linux/setup.md", "_post/n/linux/kernel/page.md", "_post/n/linux/gone.md"},
         {"_post/n/linux/kernel/page.md"},
         {},
         {"_post/n/x\\y/z.md"}},
        {}};
    output_sub_class_md_xml(postdir, cat.files, cat.titles, cat.dates, cat.updates, cat.tags,
                            main_classes, sub_class_md_files, sub_classes);

    // The walk gave setup.md (2) before page.md (0), yet the list runs 0, 2: catalogue order wins,
    // and gone.md is dropped because it is not in cat.files.
    EXPECT_SAME_TEXT(list_of(cat, {0, 2}), testkit::read_file(postdir + "n/linux/mdfiles.xml"));
    EXPECT_SAME_TEXT(list_of(cat, {0}), testkit::read_file(postdir + "n/linux/kernel/mdfiles.xml"));
    // A sub class without posts still gets a file, holding a list with no entries.
    EXPECT_SAME_TEXT(list_of(cat, {}), testkit::read_file(postdir + "n/empty/mdfiles.xml"));
    EXPECT_SAME_TEXT(list_of(cat, {3}), testkit::read_file(postdir + "n/x\\y/mdfiles.xml"));
    // Four sub-class lists, and nothing for the main classes themselves.
    EXPECT_EQ(4u, files_below(postdir));
}

TEST(SubClassLists, ACatalogueListsItsPostsInTheSettledOrder)
{
    post_catalogue catalogue = testkit::catalogue_of(cat);
    catalogue.main_classes = {"n"};
    catalogue.sub_classes = {{"linux"}};
    // Here the posts are given as positions rather than paths, again nested by main class and sub
    // class.
    catalogue.sub_class_posts = {{{post_at(2), post_at(0)}}};
    testkit::temp_dir dir;
    const std::string postdir = dir.path().string() + "/_post/";
    fs::create_directories(postdir + "n/linux");
    const rendered_posts rendered = render_posts(catalogue);
    post_order order;
    // The settled order names all four posts and puts 2 before 0, so the expected list is 2, 0,
    // where catalogue order would give 0, 2.
    for (const std::size_t p : {2, 3, 1, 0})
        order.posts.push_back(post_at(p));
    const settled_posts settled(rendered, order);
    // Declared last, the pool is destroyed first, while the catalogue, the rendered posts and the
    // settled order it may work on are still alive.
    work_pool pool(2);
    output_sub_class_md_xml(postdir, catalogue, settled, pool);
    // The file may be read only after this wait, since the list is handed to the pool's threads.
    pool.wait();
    EXPECT_SAME_TEXT(list_of(cat, {2, 0}), testkit::read_file(postdir + "n/linux/mdfiles.xml"));
}

} // namespace
