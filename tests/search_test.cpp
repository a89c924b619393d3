// End-to-end tests of `mdindex search KEYWORD`: the real binary in temporary
// site roots, search.xml compared whole (the time line by its form).
#include "robustness.hpp"
#include "test_support.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using testkit::temp_site;
using namespace std::string_literals;

// The time differs from run to run, so the expected and the actual text both carry this fixed
// line. It has no line feed of its own; each user supplies it.
const std::string time_placeholder = "\t<time>SECONDS</time>";

// The whole search.xml for these items (already escaped), time line aside.
std::string expected_search_xml(const std::vector<std::string>& items)
{
    // The count is taken from the list, so the two cannot disagree. With no items it is 0 and the
    // closing mdfile tag follows the opening one directly. The text ends without a line feed.
    std::string out = "<data>\n\t<num>" + std::to_string(items.size()) + "</num>\n" +
                      time_placeholder + "\n\t<mdfile>\n";
    for (const std::string& item : items)
        out += "\t\t<item>" + item + "</item>\n";
    return out + "\t</mdfile>\n</data>";
}

// search.xml with its time line replaced when it has the form of a double
// in default formatting; otherwise left alone, so the comparison shows it.
std::string actual_search_xml(const temp_site& site)
{
    const std::string text = testkit::read_file(site / "search.xml");
    // begin is the line feed before the time line, so begin + 1 is the line's first character and
    // the search for its end has to start there.
    const std::size_t begin = text.find("\n\t<time>");
    if (begin == std::string::npos)
        return text;
    const std::size_t end = text.find('\n', begin + 1);
    const std::string line = text.substr(begin + 1, end - begin - 1);
    // Takes 0, a plain decimal such as 0.0123, or an exponent form with one leading digit such as
    // 4.2e-05. A sign, an empty value or a word does not match.
    static const std::regex seconds(R"(\t<time>(0|[0-9]+(\.[0-9]+)?|[0-9](\.[0-9]+)?e[-+][0-9]+)</time>)");
    if (!std::regex_match(line, seconds))
        return text;
    // The tail starts at the line feed that ended the time line, so the placeholder takes exactly
    // the place of that line.
    return text.substr(0, begin + 1) + time_placeholder + text.substr(end);
}

// The keyword is one element of the argument list, so spaces, quotes and line feeds in it need no
// quoting here.
testkit::run_result search(const temp_site& site, const std::string& keyword)
{
    return testkit::run_mdindex(site.path(), {"search", keyword});
}

// Runs a search that must complete: exit 1, nothing on standard output.
void expect_hits(const temp_site& site, const std::string& keyword, const std::vector<std::string>& items)
{
    // Status 1 is expected with and without hits. The items are compared in order and as written,
    // so callers pass them already escaped and in the order of the walk.
    const testkit::run_result result = search(site, keyword);
    EXPECT_EQ(1, result.status) << keyword;
    EXPECT_EQ("", result.out) << keyword;
    EXPECT_SAME_TEXT(expected_search_xml(items), actual_search_xml(site)) << "keyword: " << keyword;
}

// The posts below _post/ in the order the file system lists each folder,
// depth first, a folder before its contents; links are not followed.
std::vector<std::string> posts_in_listing_order(const temp_site& site)
{
    std::vector<std::string> posts;
    const fs::path postdir = site / "_post";
    for (fs::recursive_directory_iterator it(postdir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // The status of the link itself is asked for, so a link named like a post is left out here
        // although the search reads it. The size check comes first because size() - 3 would wrap
        // around on a shorter name and compare would throw.
        if (fs::is_regular_file(it->symlink_status()) && name.size() >= 3 &&
            name.compare(name.size() - 3, 3, ".md") == 0)
            posts.push_back("_post/" + it->path().lexically_relative(postdir).generic_string());
    }
    return posts;
}

TEST(Search, EmptyPostFolderGivesNoHits)
{
    temp_site site;
    expect_hits(site, "anything", {});
    // Checked after the search, so the tag folder has to be there once a run without any post is
    // over.
    EXPECT_TRUE(fs::is_directory(site / "_post/_tag"));
}

TEST(Search, PostWithManyMatchingLinesIsListedOnce)
{
    temp_site site;
    // Three lines match, yet one item and a count of 1 are expected: hits are posts, not lines.
    site.post("_post/notes/a.md", "linux\nlinux again\nmore linux\n");
    expect_hits(site, "linux", {"_post/notes/a.md"});
}

TEST(Search, MatchingIsCaseSensitive)
{
    temp_site site;
    site.post("_post/notes/lower.md", "# about linux\n");
    // Both spellings are tried on the same post, so the miss cannot come from a post that was
    // never read.
    expect_hits(site, "Linux", {});
    expect_hits(site, "linux", {"_post/notes/lower.md"});
}

// One row of the table below: whether the keyword is to find a post that holds just this text.
struct keyword_case {
    std::string keyword;
    std::string text; // the post's bytes
    bool hit;
};

// One post per case, so the order of the walk cannot show.
TEST(Search, KeywordIsABasicRegularExpressionOverSingleLines)
{
    // In a basic regular expression + ? | and bare parentheses are literal, while \( \) group and
    // \1 repeats the group: \(a.\)\1 takes a1a1 but not a1a2. Lines are matched one by one, so
    // [[:space:]] cannot take a line feed. A carriage return belongs to its line and keeps b$ from
    // matching. The s suffix keeps the zero byte and what follows it in the text. The last two
    // keywords do not compile and find nothing, even where the text holds their very characters.
    const std::vector<keyword_case> cases = {
        {"a.c", "xx abc yy\n", true},
        {"a.c", "ac\n", false},
        {"ab*c", "ac\n", true},
        {"ab*c", "abbbbc\n", true},
        {"ab*c", "adc\n", false},
        {"^abc", "xabc\n", false},
        {"^abc", "first line\nabc at the start of the second\n", true},
        {"abc$", "abc x\n", false},
        {"abc$", "first\nends with abc\nlast\n", true},
        {"^$", "text\n\nmore\n", true},
        {"^$", "text\nmore\n", false},
        {"a+b", "a+b\n", true},
        {"a+b", "aab\n", false},
        {"a?b", "a?b\n", true},
        {"a?b", "b\n", false},
        {"a|b", "a|b\n", true},
        {"a|b", "a\n", false},
        {"(ab)", "(ab)\n", true},
        {"(ab)", "ab\n", false},
        {"co[a-z]*ion", "the configuration file\n", true},
        {"co[a-z]*ion", "co ion\n", false},
        {"\\(ab\\)\\1", "xababx\n", true},
        {"\\(ab\\)\\1", "ab ab\n", false},
        {"\\(a.\\)\\1", "a1a1\n", true},
        {"\\(a.\\)\\1", "a1a2\n", false},
        {"a[[:space:]]b", "a\nb\n", false},
        {"a[[:space:]]b", "a b\n", true},
        {"a\nb", "a\nb\n", false},
        {"\xE9\x85\x8D\xE7\xBD\xAE", "\xE7\xBD\x91\xE7\xBB\x9C\xE9\x85\x8D\xE7\xBD\xAE\n", true},
        {"caf\xC3\xA9", "cafe\n", false},
        {"b$", "ab\r\n", false},
        {"xyz", "abc\0xyz\n"s, true},
        {"^xyz", "abc\0xyz\n"s, false},
        {"[", "[\n", false},
        {"\\(", "(\n", false},
    };
    for (const keyword_case& c : cases) {
        // A new site for each row, so neither a post nor a search.xml of an earlier row can count
        // for this one.
        temp_site site;
        site.post("_post/notes/p.md", c.text);
        expect_hits(site, c.keyword, c.hit ? std::vector<std::string>{"_post/notes/p.md"} : std::vector<std::string>{});
    }
}

TEST(Search, EmptyKeywordMatchesEveryPostWithALine)
{
    temp_site site;
    // An empty file has no line for the keyword to match. A lone line feed makes one empty line,
    // and a single x without a line feed is a line too.
    site.post("_post/a/empty.md", "");
    site.post("_post/b/feed.md", "\n");
    site.post("_post/c/text.md", "x");
    expect_hits(site, "", {"_post/b/feed.md", "_post/c/text.md"});
}

TEST(Search, LastLineWithoutLineFeedIsSearched)
{
    temp_site site;
    site.post("_post/notes/p.md", "# title\n> 2020-01-01\nlast words");
    // The $ has to match at the end of the file, where no line feed marks the end of the line.
    expect_hits(site, "words$", {"_post/notes/p.md"});
}

TEST(Search, PostsDirectlyInPostFolderAndBelowTagFolderAreSearched)
{
    temp_site site;
    site.post("_post/top.md", "needle\n");
    expect_hits(site, "needle", {"_post/top.md"});
    // Removed so that the next result can come only from the post below _tag.
    fs::remove(site / "_post/top.md");
    site.post("_post/_tag/tagged.md", "needle\n");
    expect_hits(site, "needle", {"_post/_tag/tagged.md"});
}

TEST(Search, FilesThatAreNoPostsAreNotSearched)
{
    temp_site site;
    // The ending is compared exactly: .MD, .md.txt and no ending at all are not posts. A folder
    // named folder.md is none either, and the file inside it counts by its own name.
    site.post("_post/a/upper.MD", "needle\n");
    site.post("_post/b/text.md.txt", "needle\n");
    site.post("_post/c/folder.md/inside.txt", "needle\n");
    site.post("_post/d/plain", "needle\n");
    expect_hits(site, "needle", {});
    // The folder whose name ends in .md is still entered, so a real post inside it is found.
    site.post("_post/c/folder.md/real.md", "needle\n");
    expect_hits(site, "needle", {"_post/c/folder.md/real.md"});
}

TEST(Search, KeywordWithShellBytesIsOnlyAKeyword)
{
    temp_site site;
    site.post("_post/a/p.md", "cost: $(touch pwned); `touch pwned` 'q' \"d\"\n");
    // The keyword equals part of the post: a $ that is not last and bare parentheses stand for
    // themselves. Had a shell seen the keyword, touch would have left a file named pwned, looked
    // for below in both folders it might have run in.
    expect_hits(site, "$(touch pwned); `touch pwned` 'q' \"d\"", {"_post/a/p.md"});
    expect_hits(site, "'; touch pwned; '", {});
    EXPECT_FALSE(fs::exists(site / "pwned"));
    EXPECT_FALSE(fs::exists(site / "_post/pwned"));
}

TEST(Search, SecondSearchReplacesTheFirstResult)
{
    temp_site site;
    site.post("_post/a/one.md", "common rare\n");
    site.post("_post/b/two.md", "common\n");
    const testkit::run_result first = search(site, "common");
    EXPECT_EQ(1, first.status);
    // Shows that two.md was in the first result; without this the second search would prove
    // nothing about replacing it.
    EXPECT_NE(std::string::npos, testkit::read_file(site / "search.xml").find("two.md"));
    expect_hits(site, "rare", {"_post/a/one.md"});
}

// An invalid keyword matches nothing and says why, once, as a warning:
// search.xml is written with no hit and the status is that of a search.
TEST(Search, InvalidKeywordMatchesNothingAndIsToldAsAWarning)
{
    temp_site site;
    // The post holds the first three keywords letter for letter, so a fallback to plain text
    // search would show up as a hit.
    site.post("_post/a/p.md", "a\\{1 [ \\(\n");
    for (const std::string keyword : {"a\\{1", "[", "\\(", "x\\)", "\\", "[[:nope:]]", "a**"}) {
        expect_hits(site, keyword, {});
        // Searched a second time because expect_hits does not return what went to standard error.
        const std::string err = search(site, keyword).err;
        // Position 0 means that the message opens the output, not merely that it occurs in it.
        EXPECT_EQ(0u, err.find("mdindex: search: warning: invalid keyword: ")) << keyword << ": " << err;
        EXPECT_EQ(1u, testkit::lines_of(err).size()) << keyword << ": " << err;
    }
    // A keyword that compiles is no warning, hit or not.
    expect_hits(site, "zzz", {});
    EXPECT_EQ("", search(site, "zzz").err);
}

// A keyword the matcher cannot take within bounds is no search at all:
// search.xml keeps the last result and the run stops with status 2.
TEST(Search, KeywordTooComplexStopsAndKeepsTheLastResult)
{
    temp_site site;
    site.post("_post/a/p.md", "needle\n");
    // Groups nested deeper than the matcher follows (deeper still, glibc's
    // regcomp would overflow its stack).
    std::string deep;
    // As many groups are closed as opened, so the keyword is well formed and only its depth of
    // 1200 can be the reason to refuse it.
    for (int i = 0; i < 1200; ++i)
        deep += "\\(";
    deep += "x";
    for (int i = 0; i < 1200; ++i)
        deep += "\\)";
    // This is not what a search writes, so even a search.xml without hits in its place would be
    // noticed.
    testkit::write_file(site / "search.xml", "the last result");
    const testkit::run_result result = search(site, deep);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(0u, result.err.find("mdindex: search: keyword too complex: ")) << result.err;
    EXPECT_EQ(1u, testkit::lines_of(result.err).size()) << result.err;
    EXPECT_EQ("the last result", testkit::read_file(site / "search.xml"));
}

TEST(Search, HitPathsAreEscapedAndKeepTheirBackslashes)
{
    temp_site site;
    site.post("_post/a/R&D <notes>.md", "needle\n");
    site.post("_post/b/back\\slash.md", "needle\n");
    site.post("_post/c/\"quoted\".md", "needle\n");
    // The file system decides the order of the three folders, so the expected items are built
    // along the walk.
    const std::vector<std::string> walk = posts_in_listing_order(site);
    std::vector<std::string> items;
    for (const std::string& post : walk) {
        // Each post is known by a piece of its raw name, and its escaped form is spelled out by
        // hand, so the test does not lean on any escaping code. The backslash stays single.
        if (post.find("R&D") != std::string::npos)
            items.push_back("_post/a/R&amp;D &lt;notes&gt;.md");
        else if (post.find("back") != std::string::npos)
            items.push_back("_post/b/back\\slash.md");
        else
            items.push_back("_post/c/&quot;quoted&quot;.md");
    }
    expect_hits(site, "needle", items);
}

TEST(Search, HitsComeInWalkOrder)
{
    temp_site site;
    // Each round adds three posts that hit and one that does not, at several depths; i % 3 spreads
    // them over the folders c0 to c2.
    for (int i = 0; i < 8; ++i) {
        site.post("_post/p" + std::to_string(i) + ".md", "hit\n");
        site.post("_post/c" + std::to_string(i % 3) + "/q" + std::to_string(i) + ".md", "hit\n");
        site.post("_post/c" + std::to_string(i % 3) + "/s/t/r" + std::to_string(i) + ".md", "hit\n");
        site.post("_post/c" + std::to_string(i % 3) + "/miss" + std::to_string(i) + ".md", "nothing\n");
    }
    std::vector<std::string> hits;
    for (const std::string& post : posts_in_listing_order(site))
        if (post.find("miss") == std::string::npos)
            hits.push_back(post);
    // Eight rounds of three hits make 24. This stops the test if the listing helper itself missed
    // a post, before its order is used as the expectation.
    ASSERT_EQ(24u, hits.size());
    expect_hits(site, "^hit$", hits);
}

TEST(Search, LinkToPostIsSearchedAndLinkToFolderIsNotEntered)
{
    temp_site site;
    site.post("outside/folder/inner.md", "needle\n");
    site.post("outside/file.txt", "needle\n");
    fs::create_directories(site / "_post/a");
    fs::create_symlink(site / "outside/folder", site / "_post/a/linked");
    // The link's own name makes it a post; its target ends in .txt. The expected item is written
    // out because posts_in_listing_order leaves links out.
    fs::create_symlink(site / "outside/file.txt", site / "_post/a/link.md");
    fs::create_symlink(site / "nowhere", site / "_post/a/dangling.md");
    expect_hits(site, "needle", {"_post/a/link.md"});
}

// Bounds a run that might block: SIGALRM ends a process that does not handle it, and a pending
// alarm outlives an exec. A shell-style status is then 128 + 14 = 142.
void stop_after_ten_seconds()
{
    ::alarm(10);
}

TEST(Search, FifoNamedAsPostIsNeverOpened)
{
    temp_site site;
    site.post("_post/a/p.md", "needle\n");
    // The name passes as a post, so only the file type can rule it out. Opening a FIFO for reading
    // blocks until a writer comes, and here none does.
    ASSERT_EQ(0, ::mkfifo((site / "_post/b.md").c_str(), 0666));
    const testkit::run_result result =
        testkit::run_mdindex(site.path(), {"search", "needle"}, stop_after_ten_seconds);
    EXPECT_EQ(1, result.status) << "a status of 142 means it hung on the FIFO";
    EXPECT_SAME_TEXT(expected_search_xml({"_post/a/p.md"}), actual_search_xml(site));
}

// One site with some of its entries locked. A locked entry may be a post or a whole folder.
struct unreadable_row {
    const char* what;
    std::vector<std::string> posts;  // every one holds the keyword
    std::vector<std::string> locked; // made unreadable for the searching user
    std::vector<std::string> hits;
    std::string err;                 // the lines on standard error, sorted
};

// What cannot be read is passed over with one line each and the search goes
// on; search.xml lists the rest, in walk order.
TEST(Search, WhatCannotBeReadIsPassedOverWithAMessage)
{
    // Permission bits do not stop root, so the binary has to run as another user to be refused,
    // and only root can switch to one.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the binary as another user";
    // In the second row one line stands for the locked folder, and none for the two posts below
    // it, which the walk never reaches.
    const unreadable_row rows[] = {
        {"a post", {"_post/c/open.md", "_post/c/locked.md", "_post/d/also.md"}, {"_post/c/locked.md"},
         {"_post/c/open.md", "_post/d/also.md"}, "mdindex: _post/c/locked.md: skipped: Permission denied\n"},
        {"a folder, with everything inside it",
         {"_post/open/a.md", "_post/locked/b.md", "_post/locked/deeper/c.md", "_post/z.md"}, {"_post/locked"},
         {"_post/open/a.md", "_post/z.md"}, "mdindex: _post/locked: skipped: Permission denied\n"},
        {"a post and a folder", {"_post/a/closed.md", "_post/b/inner.md", "_post/c/open.md"},
         {"_post/a/closed.md", "_post/b"}, {"_post/c/open.md"},
         "mdindex: _post/a/closed.md: skipped: Permission denied\nmdindex: _post/b: skipped: Permission denied\n"},
    };
    for (const unreadable_row& row : rows) {
        temp_site site;
        for (const std::string& post : row.posts)
            site.post(post, "# t\n> 2020-01-01\n> x\nneedle\n");
        fs::create_directories(site / "_post/_tag");
        testkit::give_to_nobody(site.path());
        // All permission bits are cleared, which shuts out the owner too unless that is root.
        for (const std::string& locked : row.locked)
            fs::permissions(site / locked, fs::no_perms);
        const auto run = testkit::run_bounded(site.path(), {"search", "needle"}, testkit::become_nobody);
        EXPECT_EQ(1, run.status) << row.what;
        EXPECT_EQ("", run.out) << row.what;
        std::string err;
        // The messages come in an order the file system decides, so the lines are sorted before
        // they are compared with the row.
        for (const std::string& line : testkit::sorted_lines(run.err))
            err += line + "\n";
        EXPECT_EQ(row.err, err) << row.what;
        const std::string result = testkit::read_file(site / "search.xml");
        std::vector<std::string> hits = row.hits;
        // Sorted for the same reason: the row names the hits without knowing the order of the
        // walk.
        std::sort(hits.begin(), hits.end());
        EXPECT_EQ(hits, testkit::search_hits(result)) << row.what;
        testkit::expect_sound_site(site.path());
    }
}

// Posts far larger than one read: the hit lies across a read boundary,
// behind a line longer than the first buffer, or nowhere.
TEST(Search, LargePostsAreSearchedWhole)
{
    temp_site site;
    std::string lines;
    while (lines.size() < 128 * 1024 - 3)
        lines += "filler text line\n";
    // Cut to 131069 bytes. After the line feed the line with the needle starts at 131070 and so
    // runs across 131072, which is 128 KiB.
    lines.resize(128 * 1024 - 3);
    site.post("_post/a/boundary.md", lines + "\nthe needle sits across the boundary\n");
    // 716800 bytes of x come before the needle on the same line, and no line feed ends the file.
    site.post("_post/b/long_line.md", "start\n" + std::string(700 * 1024, 'x') + " needle");
    // The line feed splits the word, so a match here would mean that two lines were searched as
    // one.
    site.post("_post/c/none.md", lines + lines + lines + "needl\ne\n");
    site.post("_post/d/deep.md", lines + lines + lines + lines + lines + lines + lines + lines + "^needle\n");
    // A substring, a prefilter with a line check, a whole-buffer regexec, one regexec per line.
    for (const std::string keyword : {"needle", "n[e]edle", "[n][e][e][d][l][e]", "\\(e*\\)\\1dle"}) {
        std::vector<std::string> items;
        for (const std::string& post : posts_in_listing_order(site))
            if (post.find("none") == std::string::npos)
                items.push_back(post);
        expect_hits(site, keyword, items);
    }
    expect_hits(site, "^start$", {"_post/b/long_line.md"});
    // Needs the tail of the long line to stay joined to its end: the $ matches at the end of the
    // file.
    expect_hits(site, "x needle$", {"_post/b/long_line.md"});
}

TEST(Search, FailedWriteOfSearchXmlExitsWithThree)
{
    temp_site site;
    site.post("_post/a/p.md", "needle\n");
    // A folder that is not empty cannot be replaced by a file, and this holds for root as well,
    // unlike a file without write permission.
    fs::create_directories(site / "search.xml/keep");
    const testkit::run_result result = search(site, "needle");
    EXPECT_EQ(3, result.status);
    EXPECT_NE(std::string::npos, result.err.find("mdindex: search.xml: ")) << result.err;
    // The failed write must not have cleared the folder out of its way.
    EXPECT_TRUE(fs::is_directory(site / "search.xml/keep"));
}

} // namespace
