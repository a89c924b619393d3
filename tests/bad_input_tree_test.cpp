// Post trees of unusual shape: a folder the run may not read, 10,000 posts in
// one folder, a tree 200 folders deep, and symbolic links that loop.
#include "expected_lists.hpp"
#include "robustness.hpp"

#include <algorithm>
#include <set>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

// Builds site trees on disk, runs the program on them through run_bounded and compares the lists,
// class index, site map and search result with expectations derived while the tree was built. Each
// test runs an update, then a search for needle, a word found in every post, so the hits must be
// the full set of posts. Status 1 with empty standard error is the good outcome. The constant is
// the start shared by the expected XML texts.
const std::string head = testkit::xml_declaration + "<data>\n";

// Works on a copy, so callers keep their order; comparing two sorted lists still catches missing
// and duplicate entries.
std::vector<std::string> sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

TEST(LargeTree, TenThousandPostsInOneFolder)
{
    testkit::temp_site site;
    fs::create_directories(site / "_post/c");
    std::vector<std::string> paths, tagged_t6;
    for (int i = 0; i < 10000; ++i) {
        const std::string path = "_post/c/p" + std::to_string(i) + ".md";
        // 1428 posts qualify, from p6 to p9995: 10000 = 7 * 1428 + 4, and the four left over have
        // remainders 0 to 3.
        if (i % 7 == 6)
            tagged_t6.push_back(path);
        // The day runs from 10 to 29, so it needs no zero padding and is a valid January date.
        testkit::write_file(site / path, "# p\n> 2020-01-" + std::to_string(10 + i % 20) + "\n> all t" +
                                             std::to_string(i % 7) + "\nneedle\n");
        paths.push_back(path);
    }
    // Text order, not number order: p10.md comes before p2.md.
    std::sort(paths.begin(), paths.end());

    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    EXPECT_EQ("", run.err);
    for (const char* list :
         {"_post/archive.xml", "_post/mdfiles.xml", "_post/c/mdfiles.xml", "_post/_tag/all.xml"}) {
        const std::string text = testkit::read_file(site / list);
        EXPECT_EQ("10000", testkit::count_of(text)) << list;
        EXPECT_EQ(paths, sorted(testkit::listed_paths(text))) << list;
    }
    const std::string t6 = testkit::read_file(site / "_post/_tag/t6.xml");
    EXPECT_EQ(std::to_string(tagged_t6.size()), testkit::count_of(t6));
    EXPECT_EQ(sorted(tagged_t6), sorted(testkit::listed_paths(t6)));

    const auto search = testkit::run_bounded(site.path(), {"search", "needle"});
    EXPECT_EQ(1, search.status);
    EXPECT_EQ("", search.out);
    EXPECT_EQ("", search.err);
    EXPECT_EQ(paths, testkit::search_hits(testkit::read_file(site / "search.xml")));
    testkit::expect_sound_site(site.path());
}

TEST(LargeTree, TwoHundredFoldersDeep)
{
    constexpr int depth = 200; // the main class and 199 sub classes inside one another
    testkit::temp_site site;
    std::string folder = "_post/c";
    std::vector<std::string> sub_names, post_paths;
    for (int level = 0; level < depth; ++level) {
        if (level > 0) {
            const std::string name = "d" + std::to_string(level);
            folder += "/" + name;
            // Holds the path below c, not the bare name: level 1 gives d1, level 2 gives d1/d2.
            // Level 0 adds nothing, so sub_names[k - 1] belongs to level k.
            sub_names.push_back(sub_names.empty() ? name : sub_names.back() + "/" + name);
        }
        const std::string path = folder + "/p" + std::to_string(level) + ".md";
        site.post(path, "# p\n> 2020-01-01\n> deep\nneedle\n");
        post_paths.push_back(path);
    }

    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    EXPECT_EQ("", run.err);

    // The expected index is flat: one item per sub class with its whole path below c, shallowest
    // first, and no line end after the closing tag.
    std::string class_index = head + "\t<class>\n\t\t<main>c</main>\n\t\t<sub>\n";
    for (const std::string& name : sub_names)
        class_index += "\t\t\t<item>" + name + "</item>\n";
    class_index += "\t\t</sub>\n\t</class>\n</data>";
    EXPECT_SAME_TEXT(class_index, testkit::read_file(site / "_post/class.xml"));
    EXPECT_EQ(sorted(post_paths),
              sorted(testkit::listed_paths(testkit::read_file(site / "_post/c/mdfiles.xml"))));
    // The sub class at depth k holds the posts from level k down.
    for (std::size_t k = 1; k < depth; ++k) {
        const std::string list = testkit::read_file(site / ("_post/c/" + sub_names[k - 1] + "/mdfiles.xml"));
        // At k = 1 the range holds 199 posts, at k = 199 only p199.md. The braces build a vector
        // from two iterators, not a list of two strings.
        EXPECT_EQ(sorted({post_paths.begin() + static_cast<std::ptrdiff_t>(k), post_paths.end()}),
                  sorted(testkit::listed_paths(list)))
            << sub_names[k - 1];
    }
    const std::string sitemap = testkit::read_file(site / "sitemap.xml");
    EXPECT_NE(std::string::npos, sitemap.find("?class=_post/c/" + sub_names.back() + "/mdfiles.xml</loc>"));

    const auto search = testkit::run_bounded(site.path(), {"search", "needle"});
    EXPECT_EQ(1, search.status);
    EXPECT_EQ("", search.out);
    EXPECT_EQ("", search.err);
    // Folder names start with d and posts with p, so sorting puts the deepest post first and p0.md
    // last.
    EXPECT_EQ(sorted(post_paths), testkit::search_hits(testkit::read_file(site / "search.xml")));
    testkit::expect_sound_site(site.path());
}

TEST(LinkLoops, FolderLinksToAParentAndAFileLinkToItselfAreNotFollowed)
{
    ::setenv("TZ", "UTC", 1);
    testkit::temp_site site;
    site.post("_post/c/a.md", "# a\n> 2020-01-01\n> x\nneedle\n");
    site.post("_post/c/sub/b.md", "# b\n> 2020-02-02\n> x\nneedle\n");
    // Set after the files are written, since writing would renew the time. In UTC 1600000100 is
    // 2020-09-13 12:28:20 and 1600000000 is 12:26:40, the update values expected below.
    fs::last_write_time(site / "_post/c/a.md", 1600000100);
    fs::last_write_time(site / "_post/c/sub/b.md", 1600000000);
    // A relative target is resolved from the link's own folder, so up, up.md and sub/top.md all
    // lead to _post, two of them under a post's file name. self.md and loop name themselves, and
    // ping.md and pong.md name each other, so these never reach a file.
    fs::create_symlink("..", site / "_post/c/up");
    fs::create_symlink("..", site / "_post/c/up.md");
    fs::create_symlink("../..", site / "_post/c/sub/top.md");
    fs::create_symlink("self.md", site / "_post/c/self.md");
    fs::create_symlink("loop", site / "_post/loop");
    fs::create_symlink("ping.md", site / "_post/c/pong.md");
    fs::create_symlink("pong.md", site / "_post/c/ping.md");

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"update"}, std::vector<std::string>{"search", "needle"}}) {
        const auto run = testkit::run_bounded(site.path(), words);
        EXPECT_EQ(1, run.status) << words[0];
        EXPECT_EQ("", run.err) << words[0];
        if (words[0] == "update")
            EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
        else
            EXPECT_EQ("", run.out);
    }
    const std::string items = "\t\t<item date=\"2020-01-01\" update=\"2020-09-13 12:28:20\" title=\"a\" "
                              "tags=\"x\">_post/c/a.md</item>\n"
                              "\t\t<item date=\"2020-02-02\" update=\"2020-09-13 12:26:40\" title=\"b\" "
                              "tags=\"x\">_post/c/sub/b.md</item>\n";
    // The count of 2 shows that no link was listed as a post or gave a second path to one.
    EXPECT_SAME_TEXT(head + "\t<num>2</num>\n\t<mdfile>\n" + items + "\t</mdfile>\n</data>",
                     testkit::read_file(site / "_post/mdfiles.xml"));
    EXPECT_SAME_TEXT(head + "\t<class>\n\t\t<main>c</main>\n\t\t<sub>\n\t\t\t<item>sub</item>\n\t\t</sub>\n"
                            "\t</class>\n</data>",
                     testkit::read_file(site / "_post/class.xml"));
    EXPECT_EQ((std::vector<std::string>{"_post/c/a.md", "_post/c/sub/b.md"}),
              testkit::search_hits(testkit::read_file(site / "search.xml")));
    testkit::expect_sound_site(site.path());
}

} // namespace
