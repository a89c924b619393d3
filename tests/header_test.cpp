// The post header reader and the tag splitting rule.
#include "catalogue/header.hpp"
#include "test_support.hpp"
#include "catalogue/plain_forms.hpp"

#include <gtest/gtest.h>

namespace {

// Checks how a post's first three lines become a result, a date and tags. Most tests build the
// bytes of a post, pass them through HeaderReader::read, which writes a real file and calls
// read_mdfile, and compare the header_row that comes back. The same struct holds a table's
// expected values and the values read. The first table also goes through read_header_from, so the
// file and in-memory readers are held to the same answers, and the last test runs load_date_tag
// over a list of files.
struct header_row {
    const char* what;
    std::string bytes;
    int result;
    std::string date;
    string_list tags;
};

class HeaderReader : public ::testing::Test {
protected:
    testkit::temp_dir dir;

    // Overwrites the same post.md on each call, so a test can read many inputs in turn. The date
    // and tags start empty, so whatever they hold afterwards came from this read.
    header_row read(const std::string& bytes)
    {
        const auto path = (dir / "post.md").string();
        testkit::write_file(path, bytes);
        header_row got{"", bytes, 0, {}, {}};
        got.result = read_mdfile(path.c_str(), got.date, got.tags);
        return got;
    }
};

TEST_F(HeaderReader, ReadsDateAndTagsFromTheFirstThreeLines)
{
    // The result is 1 only when all three lines have their markers, but a date already read
    // survives a bad third line: "# T\n> d\n" gives 0 with "d", while a bad first or second line
    // gives 0 with an empty date. The row with NUL bytes passes its length, 16, because a plain
    // literal would end at the first NUL.
    const header_row rows[] = {
        {"plain", "# Title\n> 2017-03-01\n> linux, tools  build\nbody\n", 1, "2017-03-01",
         {"linux", "tools", "build"}},
        {"title line of just the marker", "# \n> d\n> t\n", 1, "d", {"t"}},
        {"tags line ends the file", "# T\n> d\n> a b", 1, "d", {"a", "b"}},
        {"date is left-trimmed only", "# T\n>  \t 2020-01-01  \n> x\n", 1, "2020-01-01  ", {"x"}},
        {"empty date line", "# T\n> \n> x\n", 1, "", {"x"}},
        {"empty tags line gives one empty tag", "# T\n> d\n> \n", 1, "d", {""}},
        {"white space tags line gives one empty tag", "# T\n> d\n>  \t \n", 1, "d", {""}},
        {"carriage returns stay on the date, not the tags", "# T\r\n> d\r\n> a, b\r\n", 1, "d\r",
         {"a", "b"}},
        {"NUL bytes are ordinary", std::string("# T\n> d\0e\n> a\0b\n", 16), 1,
         std::string("d\0e", 3), {std::string("a\0b", 3)}},
        {"no tags line keeps the date", "# T\n> d\n", 0, "d", {}},
        {"tags line without marker keeps the date", "# T\n> d\nx\n", 0, "d", {}},
        {"empty file", "", 0, "", {}},
        {"title only, without line feed", "# T", 0, "", {}},
        {"blank first line", "\n# T\n> d\n> x\n", 0, "", {}},
        {"byte-order mark", "\xEF\xBB\xBF# T\n> d\n> x\n", 0, "", {}},
        {"number sign without space", "#T\n> d\n> x\n", 0, "", {}},
        {"level-two heading", "## T\n> d\n> x\n", 0, "", {}},
        {"date line without marker", "# T\n>d\n> x\n", 0, "", {}},
        {"one-character title line", "#\n> d\n> x\n", 0, "", {}},
    };
    for (const header_row& row : rows) {
        const header_row got = read(row.bytes);
        EXPECT_EQ(row.result, got.result) << row.what;
        EXPECT_EQ(row.date, got.date) << row.what;
        EXPECT_EQ(row.tags, got.tags) << row.what;
        // The same from the bytes in memory, as the search index reads a post whole.
        header_buffer buffer;
        std::string date;
        EXPECT_EQ(row.result, read_header_from(row.bytes, date, buffer)) << row.what << " (in memory)";
        EXPECT_EQ(row.date, date) << row.what << " (in memory)";
        EXPECT_EQ(row.tags, string_list(buffer.tags.begin(), buffer.tags.end())) << row.what << " (in memory)";
    }
}

TEST_F(HeaderReader, ReadsNoFurtherThanALongFirstLineNeeds)
{
    // Neither length may cut anything off: the title line is over 1 MiB and the first tag has
    // 100000 bytes, yet the date and both tags must come back whole.
    const std::string long_title = "# " + std::string(1 << 20, 'x') + "\n";
    const std::string long_tags(100000, 'a');
    const header_row got = read(long_title + "> 2020\n> " + long_tags + " b\n");
    EXPECT_EQ(1, got.result);
    EXPECT_EQ("2020", got.date);
    EXPECT_EQ((string_list{long_tags, "b"}), got.tags);
}

// The file is read in pieces of more than one size: a line may end, or a
// line feed stand, just before, at or just after the end of any of them.
TEST_F(HeaderReader, ReadsLinesThatEndAnywhereAroundTheEndOfARead)
{
    for (const std::size_t around : {std::size_t{512}, std::size_t{512 + 4096}}) {
        for (std::size_t end = around - 12; end <= around + 12; ++end) {
            const std::string head = "# T\n> ";
            const std::string tail = "\n> a, b\n";
            for (const bool date_ends_there : {true, false}) {
                // The head has 6 bytes and the tail 8. For an end of 512 the first case gives a
                // date of 506 bytes, so its line feed is at offset 512; the second gives 498, so
                // the tags line's feed is the last byte before offset 512.
                const std::size_t date_size = date_ends_there ? end - head.size() : end - head.size() - tail.size();
                const std::string date(date_size, 'd');
                const header_row got = read(head + date + tail + "body\n");
                EXPECT_EQ(1, got.result) << end;
                EXPECT_EQ(date, got.date) << end;
                EXPECT_EQ((string_list{"a", "b"}), got.tags) << end;
            }
        }
    }
}

TEST_F(HeaderReader, SplitsTagsByTheUnevenRuleForTheFirstPiece)
{
    // A separator at the very start gives an empty first tag, as in ",a", but later runs of
    // separators count as one and trailing ones add nothing. Tabs are trimmed from a tag's ends
    // yet do not split it, and repeated tags and letter case are kept.
    const std::pair<std::string, string_list> rows[] = {
        {"", {""}},
        {"one", {"one"}},
        {"a\tb", {"a\tb"}},
        {"a, b, c", {"a", "b", "c"}},
        {"a,b,", {"a", "b"}},
        {",a", {"", "a"}},
        {"a  ,, b", {"a", "b"}},
        {"a,\tb\t,c", {"a", "b", "c"}},
        {"x x", {"x", "x"}},
        {"a，b", {"a，b"}},
        {"C++ c++", {"C++", "c++"}},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(expected, read("# T\n> d\n> " + text + "\n").tags) << "tags line [" << text << "]";
}

TEST_F(HeaderReader, GivesAtMostTheBoundOfTagsAndWarnsOfTheRest)
{
    const auto numbered = [](std::size_t count) {
        string_list tags;
        for (std::size_t i = 0; i < count; ++i)
            tags.push_back("t" + std::to_string(i));
        return tags;
    };
    // Puts the separator between tags only: "t0" and "t1" with ", " become "t0, t1".
    const auto line_of = [](const string_list& tags, const std::string& separator) {
        std::string line;
        for (const std::string& tag : tags)
            line += (line.empty() ? "" : separator) + tag;
        return line;
    };
    const std::string warning = "warning: its tags line holds more than 1000 tags; only the first 1000 are indexed\n";
    struct row {
        const char* what;
        std::string tags_line;
        string_list tags;
        bool warned;
    };
    // The bound counts tags as they stand, not distinct ones, so 5000 times "x" gives 1000 times
    // "x" and a warning. Separators after the 1000th tag start no new tag and must not warn.
    const row rows[] = {
        {"exactly the bound", line_of(numbered(1000), " "), numbered(1000), false},
        {"the bound and trailing separators", line_of(numbered(1000), ", ") + " ,, ", numbered(1000), false},
        {"one more", line_of(numbered(1001), ","), numbered(1000), true},
        {"a repeated tag", line_of(string_list(5000, "x"), " "), string_list(1000, "x"), true},
    };
    for (const row& r : rows) {
        ::testing::internal::CaptureStderr();
        const header_row got = read("# T\n> d\n> " + r.tags_line + "\n");
        // Ends the capture before the next row starts one, since GoogleTest allows a single stderr
        // capture at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, got.result) << r.what;
        EXPECT_EQ(r.tags, got.tags) << r.what;
        EXPECT_EQ(r.warned, err.find(warning) != std::string::npos && err.find("post.md: ") != std::string::npos)
            << r.what << ": " << err;
    }
}

TEST(LoadDateTag, GivesEveryPostADateAndTagsAndReportsUnopenableOnes)
{
    testkit::temp_dir dir;
    const auto good = (dir / "good.md").string();
    const auto bare = (dir / "bare.md").string();
    testkit::write_file(good, "# G\n> 2001-01-01\n> a\n");
    testkit::write_file(bare, "no header\n");
    // The missing file stands in the middle so that a skipped entry would show: dates and tags
    // must keep one slot per file, in the order of the list.
    const string_list files = {good, (dir / "missing.md").string(), bare};

    string_list dates;
    string_lists tags;
    ::testing::internal::CaptureStdout();
    load_date_tag(files, dates, tags);
    // The message appears once, for the missing file; the post without a header opens normally and
    // adds nothing to stdout.
    EXPECT_EQ("md file open failed!\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ((string_list{"2001-01-01", "", ""}), dates);
    // Posts without a readable header get no tags at all, unlike an empty tags line, which gives
    // one empty tag.
    EXPECT_EQ((string_lists{{"a"}, {}, {}}), tags);
}

} // namespace
