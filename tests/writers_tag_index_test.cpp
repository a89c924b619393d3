// The tag index _post/tag.xml and the list file of every tag in _post/_tag/.
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "writers/post_list.hpp"
#include "writers/tag_index.hpp"

#include "expected_lists.hpp"
#include "test_support.hpp"
#include "writers/plain_forms.hpp"

#include <random>

namespace {

namespace fs = testkit::fs;

const std::string head = testkit::xml_declaration + "<data>\n";

// The first five lists describe the posts, one element per post in each. tag_names is different:
// it starts empty and is filled by write(), so tests look at it only afterwards.
struct tag_site : testkit::temp_dir {
    std::string postdir = path().string() + "/_post/";
    string_list files, titles, dates, updates;
    string_lists tags;
    string_list tag_names;

    // Creating _tag here lets list_file_names() run even when no list was written; a directory
    // iterator on a missing folder would throw.
    tag_site() { fs::create_directories(postdir + "_tag"); }

    // The number is taken before the first push, so the first post is P1 at position 0. Dates are
    // built with a single digit, which keeps them well formed for up to nine posts.
    void add_post(string_list post_tags)
    {
        const std::string n = std::to_string(files.size() + 1);
        files.push_back("_post/P" + n + ".md");
        titles.push_back("P" + n);
        dates.push_back("2020-01-0" + n);
        updates.push_back("2021-01-0" + n + " 00:00:00");
        tags.push_back(std::move(post_tags));
    }

    void write() { output_tag_xml(postdir, files, titles, dates, updates, tags, tag_names); }

    std::string list_of(const std::vector<std::size_t>& positions) const
    {
        return testkit::expected_post_list({files, titles, dates, updates, tags}, positions);
    }

    std::vector<std::string> list_file_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(postdir + "_tag"))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted to make comparisons
        // stable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(TagIndex, NoTagsGivesAnEmptyIndexAndNoListFile)
{
    tag_site site;
    site.add_post({});
    site.write();
    EXPECT_SAME_TEXT(head + "</data>", testkit::read_file(site.postdir + "tag.xml"));
    EXPECT_TRUE(site.tag_names.empty());
    EXPECT_TRUE(site.list_file_names().empty());
}

TEST(TagIndex, TagsComeInOrderOfFirstUseWithTheirPostsInCatalogueOrder)
{
    tag_site site;
    site.add_post({"b", "a"});
    site.add_post({"a", "c"});
    site.add_post({"c"});
    site.write();
    EXPECT_EQ((string_list{"b", "a", "c"}), site.tag_names);
    // The number attribute is how many times the tag is used: "b" once on the first post, "a" on
    // the first and second, "c" on the second and third.
    EXPECT_SAME_TEXT(head + "\t<item number=\"1\" >b</item>\n"
                            "\t<item number=\"2\" >a</item>\n"
                            "\t<item number=\"2\" >c</item>\n"
                            "</data>",
                     testkit::read_file(site.postdir + "tag.xml"));
    EXPECT_SAME_TEXT(site.list_of({0}), testkit::read_file(site.postdir + "_tag/b.xml"));
    EXPECT_SAME_TEXT(site.list_of({0, 1}), testkit::read_file(site.postdir + "_tag/a.xml"));
    EXPECT_SAME_TEXT(site.list_of({1, 2}), testkit::read_file(site.postdir + "_tag/c.xml"));
}

TEST(TagIndex, ATagTwiceOnOnePostCountsAndListsItTwice)
{
    tag_site site;
    site.add_post({"x", "y", "x"});
    site.add_post({"X"});
    site.write();
    // Names are compared by case, so "x" and "X" are two tags with a list each. Their files x.xml
    // and X.xml stay apart only on a case-sensitive file system.
    EXPECT_EQ((string_list{"x", "y", "X"}), site.tag_names);
    EXPECT_SAME_TEXT(head + "\t<item number=\"2\" >x</item>\n"
                            "\t<item number=\"1\" >y</item>\n"
                            "\t<item number=\"1\" >X</item>\n"
                            "</data>",
                     testkit::read_file(site.postdir + "tag.xml"));
    // Both uses on the first post count, so position 0 appears twice, in step with the number 2 in
    // the index.
    EXPECT_SAME_TEXT(site.list_of({0, 0}), testkit::read_file(site.postdir + "_tag/x.xml"));
    EXPECT_SAME_TEXT(site.list_of({1}), testkit::read_file(site.postdir + "_tag/X.xml"));
}

TEST(TagIndex, NamesThatFormNoSingleFileKeepTheirEntryButGetNoListFile)
{
    tag_site site;
    // The explicit length of 8 keeps the bytes after the NUL; built from the literal alone, the
    // string would end at "nul".
    const std::string with_nul("nul\0byte", 8);
    site.add_post({"a/b", with_nul, "", "c&d<e>"});
    // The count is compared with its earlier value rather than with zero, so failures from other
    // tests do not matter. An unchanged count means a skipped list file is not reported as a
    // failed write.
    const std::size_t failures_before = write_failure_count();
    site.write();
    EXPECT_EQ(failures_before, write_failure_count());
    EXPECT_EQ((string_list{"a/b", with_nul, "", "c&d<e>"}), site.tag_names);
    // The NUL becomes U+FFFD in the index, while tag_names keeps the raw byte. The literal is
    // split before "byte" because "b" would otherwise be read as a further hex digit of the
    // escape.
    EXPECT_SAME_TEXT(head + "\t<item number=\"1\" >a/b</item>\n"
                            "\t<item number=\"1\" >nul\xEF\xBF\xBD" "byte</item>\n"
                            "\t<item number=\"1\" ></item>\n"
                            "\t<item number=\"1\" >c&amp;d&lt;e&gt;</item>\n"
                            "</data>",
                     testkit::read_file(site.postdir + "tag.xml"));
    // The empty name gives ".xml"; file names on disk are not escaped.
    EXPECT_EQ((std::vector<std::string>{".xml", "c&d<e>.xml"}), site.list_file_names());
    EXPECT_SAME_TEXT(site.list_of({0}), testkit::read_file(site.postdir + "_tag/.xml"));
    EXPECT_FALSE(fs::exists(site.postdir + "a"));
}

// Numbering shared out to a pool must give what one thread gives: numbers by
// first use in walk order across the slices, and every tag's posts.
TEST(TagNumbers, SharedOutToThreadsTheyAreWhatOneThreadGives)
{
    // The seed is fixed and the generator's sequence is set by the standard, so each run builds
    // the same catalogue.
    std::mt19937 random(11);
    post_catalogue catalogue;
    for (int p = 0; p < 3000; ++p) {
        string_list tags;
        const int count = static_cast<int>(random() % 5);
        for (int t = 0; t < count; ++t) {
            // A few common tags, many rare ones, some twice on one post.
            const auto pick = random() % 100;
            // Picks 0 to 29 give common0 to common2 (29 % 3 gives common2), and the rest draw from
            // 900 rare names. With about 6000 tags in all, names recur in posts far apart, so
            // threads working on different posts meet the same names.
            tags.push_back(pick < 30 ? "common" + std::to_string(pick % 3) : "rare" + std::to_string(random() % 900));
        }
        catalogue.md_tags.push_back(tags);
    }
    // The paths stay empty; resizing only keeps md_files as long as md_tags.
    catalogue.md_files.resize(catalogue.md_tags.size());
    const numbered_tags one = number_tags(catalogue);
    for (const std::size_t threads : {2, 8}) {
        work_pool pool(threads);
        const numbered_tags shared = number_tags(catalogue, pool, 100);
        // Comparing names alone would not be enough: the numbers given to the posts and the posts
        // collected for the tags must match too.
        EXPECT_EQ(one.names, shared.names) << threads << " threads";
        EXPECT_EQ(one.numbers, shared.numbers) << threads << " threads";
        EXPECT_EQ(one.starts, shared.starts) << threads << " threads";
        EXPECT_EQ(one.posts, shared.posts) << threads << " threads";
        EXPECT_EQ(one.post_starts, shared.post_starts) << threads << " threads";
    }
    // And one thread numbers by first use: the first post's first tag is 0.
    ASSERT_FALSE(one.names.empty());
    std::size_t first = 0;
    // The loop is sure to end inside the list, because the assertion above proves that at least
    // one post has a tag.
    while (catalogue.md_tags[first].empty())
        ++first;
    EXPECT_EQ(catalogue.md_tags[first][0], one.names[0]);
}

} // namespace
