// Tags lines and tag names that push the tag writer and the site map: a 1 MB
// line of 100,000 tags and a repeated tag (both cut at a post's bound), tags
// that are ".", "..", empty or too long for a file name, and site maps over
// the Sitemaps limits of 50,000 entries or 50 MB.
#include "expected_lists.hpp"
#include "robustness.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

namespace fs = testkit::fs;

const std::string head = testkit::xml_declaration + "<data>\n";
constexpr std::time_t post_time = 1600000000; // 2020-09-13 12:26:40 UTC

std::string one_post_list(const std::string& tags, const std::string& path, const std::string& title)
{
    return head +
           "\t<num>1</num>\n\t<mdfile>\n\t\t<item date=\"2020-01-01\" update=\"2020-09-13 12:26:40\" "
           "title=\"" +
           title + "\" tags=\"" + tags + "\">" + path + "</item>\n\t</mdfile>\n</data>";
}

std::string tag_index(const std::vector<std::string>& tags)
{
    std::string text = head;
    for (const std::string& tag : tags)
        text += "\t<item number=\"1\" >" + tag + "</item>\n";
    return text + "</data>";
}

std::string joined(const std::vector<std::string>& tags)
{
    std::string text;
    for (std::size_t t = 0; t < tags.size(); ++t)
        text += (t == 0 ? "" : " ") + tags[t];
    return text;
}

std::set<std::string> tag_folder(const fs::path& root)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "_post/_tag"))
        names.insert(entry.path().filename().string());
    return names;
}

std::string sitemap_warning(std::size_t entries, std::uintmax_t bytes)
{
    return "mdindex: sitemap.xml: warning: " + std::to_string(entries) + " entries / " +
           std::to_string(bytes) +
           " bytes exceed the Sitemaps limits (50,000 entries, 50 MB); search engines may ignore it\n";
}

// `count` tags holding "/": each stands in tag.xml and the site map but names
// no list file. A post's item line carries all its tags, so as many plain tags
// would each get a list file as long as the tags line itself.
std::vector<std::string> tags_without_list_file(std::size_t count, const std::string& prefix = "g/")
{
    std::vector<std::string> tags;
    tags.reserve(count);
    char number[16];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(number, sizeof number, "%06zu", i);
        tags.push_back(prefix + number);
    }
    return tags;
}

struct TagRuns : testing::Test {
    testkit::temp_site site;

    void SetUp() override { ::setenv("TZ", "UTC", 1); }

    void post(const std::string& relative, const std::string& tags_line)
    {
        site.post(relative, "# t\n> 2020-01-01\n> " + tags_line + "\nbody\n");
        fs::last_write_time(site / relative, post_time);
    }

    // `tags` on posts directly in _post/ (which name no class), as many to a
    // post as one post may give.
    void posts_carrying(const std::vector<std::string>& tags)
    {
        constexpr std::size_t per_post = 1000;
        for (std::size_t first = 0; first < tags.size(); first += per_post) {
            const auto from = tags.begin() + static_cast<std::ptrdiff_t>(first);
            const auto to = tags.begin() + static_cast<std::ptrdiff_t>(std::min(tags.size(), first + per_post));
            post("_post/p" + std::to_string(first / per_post) + ".md", joined(std::vector<std::string>(from, to)));
        }
    }
};

// The warnings for tags that get no list file: twenty named one a line, the
// rest counted in one more; returns what standard error holds besides.
std::string after_tag_warnings(std::string err, std::size_t tags_without_list)
{
    const auto named = testkit::take_lines_with(err, " gets no list file, since it holds");
    const auto counted = testkit::take_lines_with(err, " more tags get no list file, since they hold");
    EXPECT_EQ(std::min<std::size_t>(tags_without_list, 20), named.size());
    EXPECT_EQ(tags_without_list > 20 ? 1u : 0u, counted.size());
    return err;
}

TEST_F(TagRuns, OneMegabyteLineOfAHundredThousandTagsIndexesTheFirstThousand)
{
    std::vector<std::string> tags = tags_without_list_file(99997, "group/");
    tags.insert(tags.begin(), "first");
    tags.insert(tags.begin() + 50000, "middle");
    tags.push_back("last");
    const std::string line = joined(tags);
    ASSERT_EQ(100000u, tags.size());
    ASSERT_LT(1000000u, line.size());
    post("_post/c/p.md", line);

    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    const std::vector<std::string> indexed(tags.begin(), tags.begin() + 1000);
    EXPECT_EQ("mdindex: _post/c/p.md: warning: its tags line holds more than 1000 tags; only the first 1000 are "
              "indexed\n",
              after_tag_warnings(run.err, indexed.size() - 1));

    const std::string list = one_post_list(joined(indexed), "_post/c/p.md", "p");
    EXPECT_SAME_TEXT(list, testkit::read_file(site / "_post/archive.xml"));
    EXPECT_SAME_TEXT(list, testkit::read_file(site / "_post/c/mdfiles.xml"));
    EXPECT_SAME_TEXT(tag_index(indexed), testkit::read_file(site / "_post/tag.xml"));
    EXPECT_EQ((std::set<std::string>{"first.xml"}), tag_folder(site.path()));
    EXPECT_SAME_TEXT(list, testkit::read_file(site / "_post/_tag/first.xml"));
    testkit::expect_sound_site(site.path());
}

// A tag repeated N times in one line stands N times in the item line and
// lists the post N times: N squared tags in its list file, bounded by the
// cap on tags per post. Below the cap every repeat is kept.
TEST_F(TagRuns, RepeatedTagIsListedAsOftenAsItStandsUpToTheBound)
{
    struct row {
        const char* what;
        std::size_t repeats;
        std::size_t listed;
        bool warned;
    };
    const row rows[] = {
        {"three repeats, all listed", 3, 3, false},
        {"exactly the bound", 1000, 1000, false},
        {"64 KB of one tag, cut at the bound", 32768, 1000, true},
    };
    for (const row& r : rows) {
        post("_post/c/p.md", joined(std::vector<std::string>(r.repeats, "a")));
        const auto run = testkit::run_bounded(site.path(), {"update"});
        EXPECT_EQ(1, run.status) << r.what;
        EXPECT_EQ(r.warned ? "mdindex: _post/c/p.md: warning: its tags line holds more than 1000 tags; only the "
                             "first 1000 are indexed\n"
                           : "",
                  run.err)
            << r.what;
        const std::string item = "\t\t<item date=\"2020-01-01\" update=\"2020-09-13 12:26:40\" title=\"p\" tags=\"" +
                                 joined(std::vector<std::string>(r.listed, "a")) + "\">_post/c/p.md</item>\n";
        std::string expected = head + "\t<num>" + std::to_string(r.listed) + "</num>\n\t<mdfile>\n";
        for (std::size_t i = 0; i < r.listed; ++i)
            expected += item;
        EXPECT_SAME_TEXT(expected + "\t</mdfile>\n</data>", testkit::read_file(site / "_post/_tag/a.xml")) << r.what;
        EXPECT_SAME_TEXT(head + "\t<item number=\"" + std::to_string(r.listed) + "\" >a</item>\n</data>",
                         testkit::read_file(site / "_post/tag.xml"))
            << r.what;
    }
}

TEST_F(TagRuns, DotTagsAndTheEmptyTagGetOrdinaryListFilesAndATooLongOneIsReported)
{
    const std::string longest(251, 'n');  // its list file name is 255 bytes, the longest allowed
    const std::string too_long(252, 'l'); // one byte more
    // A leading comma gives the empty first tag.
    const std::vector<std::string> tags = {"", "..", ".", too_long, longest, "ok"};
    post("_post/c/p.md", ", .. . " + too_long + " " + longest + " ok");
    // What an earlier run left; the too-long tag's file cannot exist at all.
    fs::create_directories(site / "_post/_tag");
    testkit::write_file(site / "_post/_tag/ok.xml", "earlier");
    testkit::write_file(site / "sitemap.xml", "earlier");

    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(3, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    EXPECT_EQ("mdindex: _post/_tag/" + too_long + ".xml: rename failed: File name too long\n", run.err);

    const std::string list = one_post_list(joined(tags), "_post/c/p.md", "p");
    EXPECT_SAME_TEXT(list, testkit::read_file(site / "_post/archive.xml"));
    EXPECT_SAME_TEXT(tag_index(tags), testkit::read_file(site / "_post/tag.xml"));
    const std::set<std::string> expected_files = {".xml", "...xml", "..xml", longest + ".xml", "ok.xml"};
    EXPECT_EQ(expected_files, tag_folder(site.path()));
    for (const std::string& file : expected_files) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(site / "_post/_tag" / file))) << file;
        EXPECT_SAME_TEXT(list, testkit::read_file(site / "_post/_tag" / file)) << file;
    }
    const std::string sitemap = testkit::read_file(site / "sitemap.xml");
    EXPECT_NE(std::string::npos, sitemap.find("?tag=_post/_tag/" + too_long + ".xml</loc>"));
    EXPECT_NE(std::string::npos, sitemap.find("?tag=_post/_tag/...xml</loc>"));
    testkit::expect_sound_site(site.path());
}

TEST_F(TagRuns, SiteMapOfFiftyThousandEntriesHasNoWarningAndOneMoreHasOne)
{
    // A post directly in _post/ names no class: the entries are the five pages and the tags.
    std::vector<std::string> tags = tags_without_list_file(50000 - 5);
    posts_carrying(tags);
    const auto at_limit = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, at_limit.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(at_limit.out));
    EXPECT_EQ("", after_tag_warnings(at_limit.err, tags.size()));
    testkit::expect_sound_site(site.path());

    tags.push_back("one/more");
    posts_carrying(tags);
    const auto over = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, over.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(over.out));
    EXPECT_EQ(sitemap_warning(50001, fs::file_size(site / "sitemap.xml")), after_tag_warnings(over.err, tags.size()));
    const std::string sitemap = testkit::read_file(site / "sitemap.xml");
    EXPECT_NE(std::string::npos, sitemap.find("?tag=_post/_tag/one/more.xml</loc>"));
    EXPECT_EQ("</urlset>", sitemap.substr(sitemap.size() - 9));
    testkit::expect_sound_site(site.path());
}

TEST_F(TagRuns, SiteMapOfFiftyMegabytesHasNoWarningAndOneByteMoreHasOne)
{
    // Long addresses (still within the 2,048 characters a <loc> may hold) reach
    // the byte limit with far fewer than 50,000 entries.
    constexpr std::uintmax_t limit = 52428800;
    const std::vector<std::string> tags = tags_without_list_file(25000);
    posts_carrying(tags);
    const std::size_t entries = 5 + tags.size();
    const std::string base = "https://site.example/";
    std::string address = base + std::string(1900, 'a');
    testkit::write_file(site / "config.xml", "<config><url>" + address + "</url></config>\n");
    const auto probe = testkit::run_bounded(site.path(), {"update"});
    ASSERT_EQ(1, probe.status) << probe.err;
    const std::uintmax_t probe_size = fs::file_size(site / "sitemap.xml");
    ASSERT_LT(probe_size, limit);
    testkit::expect_sound_site(site.path());

    // Each address byte adds one byte to every entry; the rest is spread over the tags.
    const std::uintmax_t missing = limit - probe_size;
    address += std::string(missing / entries, 'a');
    std::vector<std::string> padded = tags;
    for (std::uintmax_t i = 0; i < missing % entries; ++i)
        padded[i % padded.size()] += 'z';
    testkit::write_file(site / "config.xml", "<config><url>" + address + "</url></config>\n");
    posts_carrying(padded);
    const auto at_limit = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, at_limit.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(at_limit.out));
    EXPECT_EQ("", after_tag_warnings(at_limit.err, tags.size()));
    ASSERT_EQ(limit, fs::file_size(site / "sitemap.xml"));
    testkit::expect_sound_site(site.path());

    padded.back() += 'z';
    posts_carrying(padded);
    const auto over = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, over.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(over.out));
    EXPECT_EQ(limit + 1, fs::file_size(site / "sitemap.xml"));
    EXPECT_EQ(sitemap_warning(entries, limit + 1), after_tag_warnings(over.err, tags.size()));
    testkit::expect_sound_site(site.path());
}

} // namespace
