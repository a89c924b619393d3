// Whole update runs: a second run after posts were removed, a run over a
// previous post list of any kind, a run that finds no post, a list file that
// cannot be written, and a site map without a site address.
#include "expected_lists.hpp"
#include "robustness.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

namespace fs = testkit::fs;

// Shared opening of the expected files and of most planted earlier lists. Comparisons are on exact
// text, so the tab indentation and line breaks in these tests are part of what is checked.
const std::string head = testkit::xml_declaration + "<data>\n";
using testkit::is_completion_line;
using testkit::snapshot;

// Builds the whole expected text of a post list. The count comes from items.size(), so it cannot
// disagree with the lines below it; no items gives a count of 0 and an empty mdfile element. The
// text ends right after the closing data tag, without a newline.
std::string post_list(const std::vector<std::string>& items)
{
    std::string text = head + "\t<num>" + std::to_string(items.size()) + "</num>\n\t<mdfile>\n";
    for (const std::string& item : items)
        text += "\t\t" + item + "\n";
    return text + "\t</mdfile>\n</data>";
}

// Each test gets a fresh site, fills it through post() with a fixed modification time, runs the
// real program through update(), and then compares exit status, output and files.
struct UpdateRuns : testing::Test {
    testkit::temp_site site;

    // The update attribute shows a modification time as local time, so the zone must be fixed
    // before the program starts: 1600000000 reads 2020-09-13 12:26:40 only in UTC.
    void SetUp() override { ::setenv("TZ", "UTC", 1); }

    void post(const std::string& relative, const std::string& bytes, std::time_t modified)
    {
        // The time is set after the write, since writing the file would set it to now.
        site.post(relative, bytes);
        fs::last_write_time(site / relative, modified);
    }

    testkit::run_result update() { return testkit::run_mdindex(site.path(), {"update"}); }
};

TEST_F(UpdateRuns, SecondRunAfterRemovalKeepsStaleTagFilesAndShrinksClassLists)
{
    post("_post/notes/keep.md", "# k\n> 2020-01-01\n> shared\n", 1600000000); // 2020-09-13 12:26:40
    // One tag is shared with the post that stays and one is used here alone, so the removal leaves
    // one tag with fewer posts and one with none.
    post("_post/notes/sub/gone.md", "# g\n> 2020-02-02\n> shared only-gone\n", 1600000100);
    ASSERT_EQ(1, update().status);
    // Read before the removal, so the check at the end can compare the file byte for byte across
    // the second run.
    const std::string stale = testkit::read_file(site / "_post/_tag/only-gone.xml");
    EXPECT_NE(std::string::npos, stale.find("_post/notes/sub/gone.md"));

    fs::remove(site / "_post/notes/sub/gone.md");
    const testkit::run_result second = update();
    EXPECT_EQ(1, second.status);
    EXPECT_TRUE(is_completion_line(second.out)) << second.out;

    // The title is the file name without .md, not the heading "# k".
    const std::string keep_item = "<item date=\"2020-01-01\" update=\"2020-09-13 12:26:40\" title=\"keep\" "
                                  "tags=\"shared\">_post/notes/keep.md</item>";
    EXPECT_SAME_TEXT(post_list({keep_item}), testkit::read_file(site / "_post/notes/mdfiles.xml"));
    // Only the post was removed, so its folder is still there and gets a list with a count of 0.
    EXPECT_SAME_TEXT(post_list({}), testkit::read_file(site / "_post/notes/sub/mdfiles.xml"));
    EXPECT_SAME_TEXT(post_list({keep_item}), testkit::read_file(site / "_post/_tag/shared.xml"));
    // The count of shared has dropped from 2 to 1, and only-gone is no longer named, although its
    // list file stays on disk.
    EXPECT_SAME_TEXT(head + "\t<item number=\"1\" >shared</item>\n</data>",
                     testkit::read_file(site / "_post/tag.xml"));
    EXPECT_EQ(stale, testkit::read_file(site / "_post/_tag/only-gone.xml"));
}

TEST_F(UpdateRuns, AnyPreviousPostListIsReplacedWhateverCountItClaims)
{
    post("_post/notes/one.md", "# o\n> 2020-01-01\n> t\n", 1600000000); // 2020-09-13 12:26:40
    const std::string item = "<item date=\"2020-01-01\" update=\"2020-09-13 12:26:40\" title=\"one\" "
                             "tags=\"t\">_post/notes/one.md</item>";
    // The first count is 2^64 + 1, which wraps to 1, the true number of posts, in 64-bit
    // arithmetic. The fifth text needs its explicit length: it starts with a NUL, and the 6 bytes
    // take in the literal's own terminator.
    const std::pair<const char*, std::string> previous[] = {
        {"a count past 64 bits", head + "\t<num>18446744073709551617</num>\n"},
        {"a count past what is believed", head + "\t<num>67108865</num>\n"},
        {"a large count", head + "\t<num>3000000</num>\n"},
        {"no digits", head + "\t<num>many</num>\n"},
        {"no count at all", std::string("\0\xff<nu", 6)},
        {"empty", ""},
    };
    // All rounds use the same site and post, so only the planted list differs from what the
    // previous round left.
    for (const auto& [what, text] : previous) {
        testkit::write_file(site / "_post/mdfiles.xml", text);
        const testkit::run_result run = update();
        EXPECT_EQ(1, run.status) << what;
        EXPECT_EQ("", run.err) << what;
        EXPECT_SAME_TEXT(post_list({item}), testkit::read_file(site / "_post/mdfiles.xml")) << what;
    }
}

TEST_F(UpdateRuns, NoPostWritesAndTouchesNothing)
{
    fs::create_directories(site / "_post/notes/empty");
    fs::create_directories(site / "_post/_tag");
    // Each file holds its own name, so a rewritten, swapped or removed file shows up in the
    // snapshot comparison, as does a new one.
    for (const char* file : {"_post/class.xml", "_post/archive.xml", "_post/mdfiles.xml",
                             "_post/tag.xml", "_post/_tag/old.xml", "_post/notes/mdfiles.xml", "sitemap.xml"})
        testkit::write_file(site / file, std::string("earlier ") + file);
    const auto before = snapshot(site.path());

    const testkit::run_result run = update();
    // Finding no post is a warning: the status and completion line are those of a normal run.
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(testkit::no_posts_warning, run.err);
    EXPECT_TRUE(is_completion_line(run.out)) << run.out;
    EXPECT_EQ(before, snapshot(site.path()));
}

TEST_F(UpdateRuns, AListFileThatCannotBeWrittenIsReportedAndTheRunGoesOn)
{
    post("_post/notes/a.md", "# a\n> 2020-01-01\n> x y\n", 1600000000);
    // A folder where the list file of tag x goes; rename cannot replace it.
    fs::create_directories(site / "_post/_tag/x.xml");
    // Gives the folder content whose survival can be checked below.
    testkit::write_file(site / "_post/_tag/x.xml/inside", "kept");

    const testkit::run_result run = update();
    // Status 3 goes with a completed run that had a failure, so the completion line is still
    // expected, unlike with status 2.
    EXPECT_EQ(3, run.status);
    EXPECT_TRUE(is_completion_line(run.out)) << run.out;
    const auto err_lines = testkit::lines_of(run.err);
    ASSERT_EQ(1u, err_lines.size()) << run.err;
    EXPECT_EQ(0u, err_lines[0].find("mdindex: _post/_tag/x.xml: ")) << run.err;

    EXPECT_EQ("kept", testkit::read_file(site / "_post/_tag/x.xml/inside"));
    EXPECT_TRUE(fs::is_regular_file(site / "_post/_tag/y.xml"));
    EXPECT_TRUE(fs::is_regular_file(site / "sitemap.xml"));
    // Nothing half-written is left behind.
    std::vector<std::string> tag_folder;
    for (const auto& entry : fs::directory_iterator(site / "_post/_tag"))
        tag_folder.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order. Comparing the full list of names also catches a
    // leftover temporary file.
    std::sort(tag_folder.begin(), tag_folder.end());
    EXPECT_EQ((std::vector<std::string>{"x.xml", "y.xml"}), tag_folder);
}

TEST_F(UpdateRuns, SiteMapWithoutSiteAddressStopsTheRunAndKeepsThePreviousOne)
{
    testkit::write_file(site / "config.xml", "<config><title>no address</title></config>\n");
    testkit::write_file(site / "sitemap.xml", "previous site map");
    post("_post/notes/a.md", "# a\n> 2020-01-01\n> x\n", 1600000000);

    const testkit::run_result run = update();
    EXPECT_EQ(2, run.status);
    // No completion line either: the run stopped before its end.
    EXPECT_EQ("", run.out);
    const auto err_lines = testkit::lines_of(run.err);
    ASSERT_EQ(1u, err_lines.size()) << run.err;
    EXPECT_EQ(0u, err_lines[0].find("mdindex: config.xml: ")) << run.err;

    EXPECT_EQ("previous site map", testkit::read_file(site / "sitemap.xml"));
    const std::string item = "<item date=\"2020-01-01\" update=\"2020-09-13 12:26:40\" title=\"a\" "
                             "tags=\"x\">_post/notes/a.md</item>";
    // The post lists are written even though the run stops at the site map. All four hold the same
    // single item, because the only post has one class and one tag.
    for (const char* list : {"_post/archive.xml", "_post/mdfiles.xml", "_post/notes/mdfiles.xml",
                             "_post/_tag/x.xml"})
        EXPECT_SAME_TEXT(post_list({item}), testkit::read_file(site / list)) << list;
    EXPECT_TRUE(fs::is_regular_file(site / "_post/class.xml"));
    EXPECT_TRUE(fs::is_regular_file(site / "_post/tag.xml"));
}

} // namespace

namespace {

// Two posts whose post paths are the same text: "a\b.md" in the main class c
// becomes _post/c/a/b.md, the path of the post b.md in its sub class a. Each
// is listed by itself, so the class list holds both; the backslash post's
// header is read by its post path, which names the other file.
TEST_F(UpdateRuns, PostsWhosePathsCollideAreBothListedInTheirClass)
{
    post("_post/c/a/b.md", "# b\n> 2020-01-01\n> t\n", 1600000000);    // 2020-09-13 12:26:40
    // The doubled backslash is one character in the file name, so this file lies directly in
    // folder c.
    post("_post/c/a\\b.md", "# x\n> 1999-09-09\n> other\n", 1600000100); // 2020-09-13 12:28:20
    const testkit::run_result run = update();
    EXPECT_EQ(1, run.status) << run.err;
    const std::string by_itself = "<item date=\"2020-01-01\" update=\"2020-09-13 12:26:40\" title=\"b\" "
                                  "tags=\"t\">_post/c/a/b.md</item>";
    // Date and tags come from b.md's header, hence 2020-01-01 and t rather than 1999-09-09 and
    // other. The time 12:28:20 and the title a/b still come from the backslash file itself.
    const std::string by_backslash = "<item date=\"2020-01-01\" update=\"2020-09-13 12:28:20\" title=\"a/b\" "
                                     "tags=\"t\">_post/c/a/b.md</item>";
    // Both items carry the same date; the one modified 100 seconds later is expected first.
    EXPECT_SAME_TEXT(post_list({by_backslash, by_itself}), testkit::read_file(site / "_post/c/mdfiles.xml"));
    // The list of sub class a holds only the post that really lies in that folder, despite the
    // equal paths.
    EXPECT_SAME_TEXT(post_list({by_itself}), testkit::read_file(site / "_post/c/a/mdfiles.xml"));
    EXPECT_SAME_TEXT(post_list({by_backslash, by_itself}), testkit::read_file(site / "_post/mdfiles.xml"));
}

} // namespace
