// The post item line, the post list layout, the lists of every post and the
// path-to-position map the class lists use.
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "writers/post_list.hpp"

#include <algorithm>
#include <random>

#include "expected_lists.hpp"
#include "test_support.hpp"
#include "writers/plain_forms.hpp"

#include <limits>

namespace {

// Checks the post lists from a single item line up to the order of whole lists. item_line_of
// renders one post alone; write_list takes a catalogue through render_posts and settled_posts to
// write_post_list, and the tests read the file back and compare it whole. The last tests write no
// files: posts_named turns paths into post ids, positions_of turns ids into sorted catalogue
// positions, and sort_by_digits is held against std::sort. A post id counts in walk order and a
// catalogue_position in the settled order, so the two must not be mixed up; under walk_order they
// have the same numbers.
struct one_post {
    std::string date, update, title;
    string_list tags;
    std::string path;
};

// Puts the post into a catalogue of its own, where it is post 0, and appends its line to an empty
// string, so the result is the bare line with its two tabs and its line feed.
std::string item_line_of(const one_post& post)
{
    const post_catalogue catalogue =
        catalogue_of_sequences({post.path}, {post.title}, {post.date}, {post.update}, {post.tags});
    std::string line;
    append_post_item_line(line, catalogue, post_at(0));
    return line;
}

struct item_case {
    // Shown when the case fails, as all the cases share one expectation.
    const char* what;
    one_post post;
    std::string expected;
};

TEST(PostItemLine, WritesAttributesInFixedOrderAndEscapesEveryValue)
{
    // A space goes between tags even where a name is empty: the tags "" and "x" give a value with
    // a leading space, while a lone "" looks the same as no tags. Values stand in double quotes,
    // so an apostrophe can stay as it is. Of the two bytes C3 and "(", the first alone is replaced
    // by U+FFFD; the parenthesis is kept.
    const std::vector<item_case> cases = {
        {"plain", {"2020-01-15", "2021-02-03 04:05:06", "bread", {"baking"}, "_post/recipes/bread.md"},
         "\t\t<item date=\"2020-01-15\" update=\"2021-02-03 04:05:06\" title=\"bread\" "
         "tags=\"baking\">_post/recipes/bread.md</item>\n"},
        {"no tags, no date", {"", "2021-02-03 04:05:06", "t", {}, "_post/t.md"},
         "\t\t<item date=\"\" update=\"2021-02-03 04:05:06\" title=\"t\" tags=\"\">_post/t.md</item>\n"},
        {"three tags", {"d", "u", "t", {"a", "b", "c"}, "p"},
         "\t\t<item date=\"d\" update=\"u\" title=\"t\" tags=\"a b c\">p</item>\n"},
        {"empty tag name then x", {"d", "u", "t", {"", "x"}, "p"},
         "\t\t<item date=\"d\" update=\"u\" title=\"t\" tags=\" x\">p</item>\n"},
        {"only the empty tag name", {"d", "u", "t", {""}, "p"},
         "\t\t<item date=\"d\" update=\"u\" title=\"t\" tags=\"\">p</item>\n"},
        {"markup characters", {"1<2", "u", "say \"a\" & 'b'", {"c++", "x>y"}, "_post/a&b.md"},
         "\t\t<item date=\"1&lt;2\" update=\"u\" title=\"say &quot;a&quot; &amp; 'b'\" "
         "tags=\"c++ x&gt;y\">_post/a&amp;b.md</item>\n"},
        {"carriage return, tab, control, bad UTF-8",
         {"2020-01-15\r", "u", "a\tb", {"\x01", "\xC3("}, "_post/\xFF.md"},
         "\t\t<item date=\"2020-01-15&#13;\" update=\"u\" title=\"a&#9;b\" "
         "tags=\"\xEF\xBF\xBD \xEF\xBF\xBD(\">_post/\xEF\xBF\xBD.md</item>\n"},
    };
    for (const item_case& c : cases)
        EXPECT_EQ(c.expected, item_line_of(c.post)) << c.what;
}

// Three posts that differ in what they lack: b has no tags, c has no date. The five lists run in
// parallel, one index for one post, so a test that adds a post must push to all five.
struct catalogue : testkit::post_sequences {
    catalogue()
        : post_sequences{{"_post/a.md", "_post/n/b.md", "_post/n/c.md"},
                         {"a", "b", "c"},
                         {"2019-01-01", "2018-01-01", ""},
                         {"2021-03-01 10:00:00", "2021-02-01 10:00:00", "2021-01-01 10:00:00"},
                         {{"x"}, {}, {"x", "y"}}}
    {
    }
};

const std::string head = testkit::xml_declaration + "<data>\n";

// write_post_list over the posts of `cat` in the order they stand.
bool write_list(const std::string& path, const std::vector<std::size_t>& positions, const testkit::post_sequences& cat)
{
    const post_catalogue catalogue = catalogue_of_sequences(cat.files, cat.titles, cat.dates, cat.updates, cat.tags);
    const rendered_posts rendered = render_posts(catalogue);
    // With walk_order the post at position p is post p, so the positions a test passes are plain
    // indexes into the lists of cat.
    const settled_posts posts(rendered, walk_order(catalogue.post_count()));
    std::vector<catalogue_position> at;
    for (const std::size_t p : positions)
        at.push_back(static_cast<catalogue_position>(p));
    return write_post_list(path, at, posts);
}
TEST(PostList, EmptyListIsSixLinesWithoutFinalLineFeed)
{
    testkit::temp_dir dir;
    const catalogue cat;
    const std::string path = (dir / "empty.xml").string();
    ASSERT_TRUE(write_list(path, {}, cat));
    EXPECT_SAME_TEXT(head + "\t<num>0</num>\n\t<mdfile>\n\t</mdfile>\n</data>", testkit::read_file(path));
}

TEST(PostList, ListsThePostsAtTheGivenPositionsInTheGivenOrder)
{
    testkit::temp_dir dir;
    const catalogue cat;
    const std::string path = (dir / "list.xml").string();
    // Backwards and with a gap on purpose. write_post_list keeps the order it is given, so c comes
    // before a, and num counts the positions passed, 2, not the 3 posts of the catalogue.
    const std::vector<std::size_t> positions{2, 0};
    ASSERT_TRUE(write_list(path, positions, cat));
    EXPECT_SAME_TEXT(head + "\t<num>2</num>\n\t<mdfile>\n"
                            "\t\t<item date=\"\" update=\"2021-01-01 10:00:00\" title=\"c\" tags=\"x y\">_post/n/c.md</item>\n"
                            "\t\t<item date=\"2019-01-01\" update=\"2021-03-01 10:00:00\" title=\"a\" tags=\"x\">_post/a.md</item>\n"
                            "\t</mdfile>\n</data>",
                     testkit::read_file(path));
}

TEST(PostList, ManyPostsAreAllWrittenWithTheirCount)
{
    testkit::temp_dir dir;
    catalogue cat;
    // More bytes than the output buffer holds, so the file reaches the disk in several blocks.
    std::vector<std::size_t> positions;
    std::string items;
    for (std::size_t p = 0; p < 20000; ++p) {
        cat.files.push_back("_post/many/" + std::to_string(p) + ".md");
        cat.titles.push_back(std::to_string(p));
        cat.dates.push_back("2020-01-01");
        cat.updates.push_back("2020-01-01 00:00:00");
        cat.tags.push_back({"t"});
        // The three posts of the constructor stay in front and are not listed, so these positions
        // run from 3 to 20002 while num is 20000.
        positions.push_back(cat.files.size() - 1);
        // Built by plain joining, which works because no value here needs escaping. At roughly 100
        // bytes a line the file comes to about 2 MB.
        items += "\t\t<item date=\"2020-01-01\" update=\"2020-01-01 00:00:00\" title=\"" +
                 std::to_string(p) + "\" tags=\"t\">_post/many/" + std::to_string(p) + ".md</item>\n";
    }
    const std::string path = (dir / "many.xml").string();
    ASSERT_TRUE(write_list(path, positions, cat));
    EXPECT_SAME_TEXT(head + "\t<num>20000</num>\n\t<mdfile>\n" + items + "\t</mdfile>\n</data>",
                     testkit::read_file(path));
}

TEST(PostList, AFolderInTheWayIsReportedAndLeftAlone)
{
    testkit::temp_dir dir;
    const catalogue cat;
    const testkit::fs::path in_the_way = dir / "list.xml";
    testkit::fs::create_directory(in_the_way);
    // With a file inside, a writer that emptied or replaced the folder would be noticed.
    testkit::write_file(in_the_way / "inside", "kept");
    // The count runs on across tests, so the difference is checked and not the value itself.
    const std::size_t failures_before = write_failure_count();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_list(in_the_way.string(), {}, cat));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures_before + 1, write_failure_count());
    // Found at 0 means that the captured text begins with the program's name and the path.
    EXPECT_EQ(0u, err.find("mdindex: " + in_the_way.string() + ": ")) << err;
    EXPECT_EQ("kept", testkit::read_file(in_the_way / "inside"));
    // The one entry is the folder itself: a failed write must leave no partial file beside it.
    EXPECT_EQ(1, std::distance(testkit::fs::directory_iterator(dir.path()), {}));
}

TEST(AllPostsList, ListsEveryPostInCatalogueOrderUnderThePostFolder)
{
    testkit::temp_dir dir;
    const catalogue cat;
    const std::string postdir = dir.path().string() + "/";
    output_all_md_xml(postdir, "archive.xml", cat.files, cat.titles, cat.dates, cat.updates, cat.tags);
    EXPECT_SAME_TEXT(head + "\t<num>3</num>\n\t<mdfile>\n"
                            "\t\t<item date=\"2019-01-01\" update=\"2021-03-01 10:00:00\" title=\"a\" tags=\"x\">_post/a.md</item>\n"
                            "\t\t<item date=\"2018-01-01\" update=\"2021-02-01 10:00:00\" title=\"b\" tags=\"\">_post/n/b.md</item>\n"
                            "\t\t<item date=\"\" update=\"2021-01-01 10:00:00\" title=\"c\" tags=\"x y\">_post/n/c.md</item>\n"
                            "\t</mdfile>\n</data>",
                     testkit::read_file(dir / "archive.xml"));
}

TEST(PostPositions, ClassPathsBecomeTheirFirstPostsAndUnknownPathsAreLeftOut)
{
    // _post/n/a.md stands at 1 and again at 5; a lookup by path has to give 1.
    const post_catalogue catalogue = catalogue_of_sequences(
        {"_post/n/e.md", "_post/n/a.md", "_post/x.md", "_post/n/c.md", "_post/n/d.md", "_post/n/a.md"},
        string_list(6), string_list(6), string_list(6), string_lists(6));
    // Ids follow the order of the paths, unsorted: d, e and a give 4, 0 and 1, and gone.md leaves
    // no gap. The class without paths still gets its empty list, which keeps the result in step
    // with the classes.
    const std::vector<post_ids> lists =
        posts_named({{"_post/n/d.md", "_post/n/e.md", "_post/n/gone.md", "_post/n/a.md"}, {}}, catalogue);
    ASSERT_EQ(2u, lists.size());
    EXPECT_EQ((post_ids{post_at(4), post_at(0), post_at(1)}), lists[0]);
    EXPECT_TRUE(lists[1].empty());
}

TEST(PostPositions, ASettledCatalogueGivesEachPostItsPlaceInCatalogueOrder)
{
    const post_catalogue catalogue =
        catalogue_of_sequences({"_post/a.md", "_post/b.md", "_post/c.md", "_post/d.md"}, {"a", "b", "c", "d"},
                               string_list(4), string_list(4), string_lists(4));
    const rendered_posts rendered = render_posts(catalogue);
    // The catalogue stands as d, b, a, c.
    const settled_posts posts(rendered, post_order{{post_at(3), post_at(1), post_at(0), post_at(2)}});
    // positions_of goes from post to position, the reverse of post_order: a is at 2, b at 1, c at
    // 3, d at 0. It also sorts, so posts 1 and 3, at positions 1 and 0, come back as 0, 1.
    const auto places = [&](const post_ids& ids) {
        std::vector<std::size_t> at;
        for (const catalogue_position position : posts.positions_of(ids))
            at.push_back(static_cast<std::size_t>(position));
        return at;
    };
    EXPECT_EQ((std::vector<std::size_t>{0, 1}), places({post_at(1), post_at(3)}));
    EXPECT_EQ((std::vector<std::size_t>{0, 2, 3}), places({post_at(2), post_at(0), post_at(3)}));
    EXPECT_EQ(post_at(2), posts.post_at_position(catalogue_position{3}));
    // lines() is indexed by position, not by post id: d is post 3, yet its line is the first.
    EXPECT_NE(std::string::npos, posts.lines()[0].find("_post/d.md"));
}

TEST(PostPositions, SparseDenseAndTwiceNamedListsAllComeInCatalogueOrder)
{
    // Enough posts that a list can be long and still sparse.
    constexpr std::size_t count = 100000;
    // Places are all that matter here, so the posts can share one path and leave the rest empty.
    const post_catalogue catalogue = catalogue_of_sequences(string_list(count, "_post/p.md"), string_list(count),
                                                            string_list(count), string_list(count),
                                                            string_lists(count));
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 shuffler(7);
    post_order order = walk_order(count);
    std::shuffle(order.posts.begin(), order.posts.end(), shuffler);
    const rendered_posts rendered = render_posts(catalogue);
    const settled_posts posts(rendered, order);
    // The inverse of order, worked out apart from settled_posts so that it can serve as the
    // expectation: if order.posts[0] is post 42, place[42] is 0.
    std::vector<std::size_t> place(count);
    for (std::size_t c = 0; c < count; ++c)
        place[index_of(order.posts[c])] = c;

    // A list of every n-th post, in walk order; "twice" names one post again.
    // Every 1000th post is a short list, every 150th a long sparse one.
    for (const std::size_t every : {1000, 150, 64, 3, 1}) {
        for (const bool twice : {false, true}) {
            post_ids ids;
            // Over 100000 posts the steps give lists of 100, 667, 1563, 33334 and 100000 ids.
            for (std::size_t p = 0; p < count; p += every)
                ids.push_back(post_at(p));
            // A post named twice has to come out twice, side by side. With a step of 1 the list
            // then holds 100001 ids, one more than there are posts, so its length is not bounded
            // by the catalogue's.
            if (twice)
                ids.push_back(ids[ids.size() / 2]);
            std::vector<std::size_t> expected;
            for (const post_id id : ids)
                expected.push_back(place[index_of(id)]);
            // Sorting keeps equal places, so a result that merged the doubled post would differ.
            std::sort(expected.begin(), expected.end());
            std::vector<std::size_t> actual;
            for (const catalogue_position position : posts.positions_of(ids))
                actual.push_back(static_cast<std::size_t>(position));
            EXPECT_EQ(expected, actual) << "every " << every << (twice ? ", one post twice" : "");
        }
    }
}

TEST(PostPositions, SortingByDigitsSortsWhateverTheWidthOfThePositions)
{
    std::mt19937 random(11);
    // One digit, two, and three (an odd number of passes ends in the other buffer).
    for (const std::size_t count : {std::size_t{2}, std::size_t{2000}, std::size_t{100000}, std::size_t{1} << 23}) {
        // Always 3000 values, whatever the count. With a count of 2 they are all 0 or 1, so nearly
        // every value is a repeat.
        std::vector<catalogue_position> positions;
        // The remainder keeps each position below count, the bound handed to the sort.
        for (int i = 0; i < 3000; ++i)
            positions.push_back(static_cast<catalogue_position>(random() % count));
        std::vector<catalogue_position> expected = positions;
        std::sort(expected.begin(), expected.end());
        // The second argument is the bound of the values, not the length of the vector. The sorted
        // result must end up in positions itself, whichever buffer the last pass wrote to.
        sort_by_digits(positions, count);
        EXPECT_EQ(expected, positions) << count;
    }
}

} // namespace
