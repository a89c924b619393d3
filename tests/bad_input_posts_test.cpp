// Post files that are not what a post should be: unreadable, empty, huge,
// with a huge first line, NUL bytes, a byte-order mark or only carriage
// returns, and names ending in ".md" that are a broken link, a folder or a
// named pipe. Update and search must finish, list what they should, and
// leave only whole, well-formed files.
#include "expected_lists.hpp"
#include "robustness.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;
using namespace std::string_literals; // keeps the NUL bytes inside literals

const std::string head = testkit::xml_declaration + "<data>\n";
const std::string replacement = "\xEF\xBF\xBD"; // what the index files carry for a NUL byte
const std::size_t mebibyte = 1024 * 1024;

struct post_row {
    std::string name;
    std::string bytes;
    std::string date;     // as the index files carry it
    std::string tags;     // as the index files carry them
    bool hit = false;     // has a line matching "needle"
    std::size_t size = 0; // when set, the file is extended to this size with a hole of NUL bytes
};

std::vector<post_row> odd_posts()
{
    return {
        {"plain.md", "# p\n> 2020-01-01\n> a b\nneedle\n", "2020-01-01", "a b", true},
        {"empty.md", "", "", ""},
        {"huge.md", "# h\n> 2020-02-02\n> big\nneedle\n", "2020-02-02", "big", true, 100 * mebibyte},
        {"long-title.md", "# " + std::string(mebibyte, 'x') + "\n> 2020-03-03\n> long\n", "2020-03-03",
         "long"},
        {"long-date.md", "# d\n> " + std::string(mebibyte, '9') + "\n> date\nneedle",
         std::string(mebibyte, '9'), "date", true},
        {"nul.md", "# n\n> 2020\0-04\n> a\0b c\nno\0match\nneedle\n"s,
         "2020" + replacement + "-04", "a" + replacement + "b c", true},
        {"bom.md", "\xEF\xBB\xBF# b\n> 2020-05-05\n> bom\n", "", ""},
        {"cr.md", "# r\r> 2020-06-06\r> cr\rneedle\r", "", "", true},
        {"crlf.md", "# r\r\n> 2020-07-07\r\n> crlf\r\n", "2020-07-07&#13;", "crlf"},
    };
}

// Distinct modification times, most recent first in row order, so the
// update-ordered list has one possible order.
std::time_t time_of_row(std::size_t row)
{
    return 1600000000 - static_cast<std::time_t>(row) * 100;
}

std::string time_text(std::time_t t)
{
    char text[32];
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string item(const std::string& date, std::time_t updated, const std::string& title,
                 const std::string& tags, const std::string& path)
{
    return "\t\t<item date=\"" + date + "\" update=\"" + time_text(updated) + "\" title=\"" + title +
           "\" tags=\"" + tags + "\">" + path + "</item>\n";
}

std::string post_list(const std::string& items, std::size_t count)
{
    return head + "\t<num>" + std::to_string(count) + "</num>\n\t<mdfile>\n" + items + "\t</mdfile>\n</data>";
}

struct OddPosts : testing::Test {
    testkit::temp_site site;
    std::vector<post_row> rows = odd_posts();

    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const fs::path file = site / ("_post/c/" + rows[r].name);
            site.post("_post/c/" + rows[r].name, rows[r].bytes);
            if (rows[r].size != 0)
                fs::resize_file(file, rows[r].size);
            fs::last_write_time(file, time_of_row(r));
        }
        // Names that end in ".md" but are no post file.
        fs::create_symlink("nowhere", site / "_post/c/dangling.md");
        fs::create_directories(site / "_post/c/folder.md");
        testkit::make_fifo(site / "_post/c/fifo.md");
    }
};

TEST_F(OddPosts, UpdateListsEveryPostFileWithWhatItsHeaderGives)
{
    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    std::string err = run.err;
    // Which post without a date is named first follows the listing order.
    const auto no_date = testkit::take_lines_with(err, ": warning: no date in its header, nor in those of 2 other posts");
    EXPECT_EQ(1u, no_date.size()) << run.err;
    EXPECT_EQ("mdindex: _post/c/nul.md: warning: the tag \"a\\0b\" gets no list file, since it holds a NUL byte\n", err);

    std::string items;
    for (std::size_t r = 0; r < rows.size(); ++r)
        items += item(rows[r].date, time_of_row(r), rows[r].name.substr(0, rows[r].name.size() - 3),
                      rows[r].tags, "_post/c/" + rows[r].name);
    EXPECT_SAME_TEXT(post_list(items, rows.size()), testkit::read_file(site / "_post/mdfiles.xml"));
    EXPECT_SAME_TEXT(post_list(items, rows.size()), testkit::read_file(site / "_post/c/mdfiles.xml"));
    // The folder named like a post is a sub class without posts.
    EXPECT_SAME_TEXT(head + "\t<class>\n\t\t<main>c</main>\n\t\t<sub>\n\t\t\t<item>folder.md</item>\n"
                            "\t\t</sub>\n\t</class>\n</data>",
                     testkit::read_file(site / "_post/class.xml"));
    EXPECT_SAME_TEXT(post_list("", 0), testkit::read_file(site / "_post/c/folder.md/mdfiles.xml"));
    // A tag holding a NUL byte gets no list file.
    std::vector<std::string> tag_files;
    for (const auto& entry : fs::directory_iterator(site / "_post/_tag"))
        tag_files.push_back(entry.path().filename().string());
    std::sort(tag_files.begin(), tag_files.end());
    EXPECT_EQ(
        (std::vector<std::string>{"a.xml", "b.xml", "big.xml", "c.xml", "crlf.xml", "date.xml", "long.xml"}),
        tag_files);
    // The huge post is still whole and untouched.
    EXPECT_EQ(100 * mebibyte, fs::file_size(site / "_post/c/huge.md"));
    EXPECT_TRUE(fs::is_symlink(site / "_post/c/dangling.md"));
    EXPECT_TRUE(fs::is_other(fs::symlink_status(site / "_post/c/fifo.md")));
    testkit::expect_sound_site(site.path());
}

TEST_F(OddPosts, SearchReadsEveryPostFileAndPassesOverTheRest)
{
    const auto run = testkit::run_bounded(site.path(), {"search", "needle"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    std::vector<std::string> expected;
    for (const post_row& row : rows) {
        if (row.hit)
            expected.push_back("_post/c/" + row.name);
    }
    std::sort(expected.begin(), expected.end());
    const std::string result = testkit::read_file(site / "search.xml");
    EXPECT_EQ(expected, testkit::search_hits(result)) << result;
    EXPECT_EQ(std::to_string(expected.size()), testkit::count_of(result));
    testkit::expect_sound_site(site.path());
}

TEST_F(OddPosts, SearchEndsLinesAtLineFeedsOnly)
{
    // The date lines of bom.md and crlf.md start after a line feed; the one of
    // cr.md after a carriage return, which ends no line.
    const auto run = testkit::run_bounded(site.path(), {"search", "^> 2020-0[5-7]"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    const std::string result = testkit::read_file(site / "search.xml");
    EXPECT_EQ((std::vector<std::string>{"_post/c/bom.md", "_post/c/crlf.md"}), testkit::search_hits(result))
        << result;
    testkit::expect_sound_site(site.path());
}

TEST(UnreadablePost, UpdateReportsItOnStandardOutputAndListsItWithoutHeader)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the binary as another user";
    ::setenv("TZ", "UTC", 1);
    testkit::temp_site site;
    site.post("_post/c/open.md", "# o\n> 2021-01-01\n> t\nneedle\n");
    site.post("_post/c/locked.md", "# l\n> 2021-02-02\n> t secret\nneedle\n");
    fs::last_write_time(site / "_post/c/open.md", 1600000100);
    fs::last_write_time(site / "_post/c/locked.md", 1600000000);
    fs::create_directories(site / "_post/_tag");
    testkit::give_to_nobody(site.path());
    fs::permissions(site / "_post/c/locked.md", fs::perms::no_perms);

    const auto run = testkit::run_bounded(site.path(), {"update"}, testkit::become_nobody);
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out, "md file open failed!\n"));
    EXPECT_EQ("mdindex: _post/c/locked.md: warning: cannot open: Permission denied\n"
              "mdindex: _post/c/locked.md: warning: no date in its header\n",
              run.err);
    const std::string items = item("2021-01-01", 1600000100, "open", "t", "_post/c/open.md") +
                              item("", 1600000000, "locked", "", "_post/c/locked.md");
    EXPECT_SAME_TEXT(post_list(items, 2), testkit::read_file(site / "_post/mdfiles.xml"));
    EXPECT_SAME_TEXT(post_list(item("2021-01-01", 1600000100, "open", "t", "_post/c/open.md"), 1),
                     testkit::read_file(site / "_post/_tag/t.xml"));
    EXPECT_FALSE(fs::exists(site / "_post/_tag/secret.xml"));
    testkit::expect_sound_site(site.path());
}

} // namespace
