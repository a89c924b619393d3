// Every byte a Linux file name may hold (all but "/" and NUL), in main class,
// sub class, post and tag names: line feeds, markup characters, backslashes
// and bytes that are not UTF-8 included. Every file written must be
// well-formed XML and the site map valid Sitemaps 0.9.
#include "robustness.hpp"

#include <algorithm>
#include <set>

namespace {

namespace fs = testkit::fs;

std::vector<std::string> name_bytes()
{
    std::vector<std::string> bytes;
    for (int b = 1; b < 256; ++b) {
        if (b != '/')
            bytes.emplace_back(1, static_cast<char>(b));
    }
    return bytes;
}

// Bytes that split or end a tags line cannot stand inside a tag.
bool fits_in_a_tag(const std::string& byte)
{
    return byte != " " && byte != "," && byte != "\n";
}

// A backslash in a name turns into "/" in the post path, which then names no
// file: such a post is listed without its header.
bool header_is_read(const std::string& post_path)
{
    return post_path.find('\\') == std::string::npos;
}

struct every_byte_site : testkit::temp_site {
    std::vector<std::string> posts;
    std::size_t posts_with_header = 0;
    std::set<std::string> tag_files{"all.xml"};
    std::size_t tags_without_file = 0;

    every_byte_site()
    {
        for (const std::string& b : name_bytes()) {
            std::string tags = "all";
            if (fits_in_a_tag(b))
                tags += " x" + b + "y";
            if (fits_in_a_tag(b) && header_is_read("m" + b + "/p" + b)) {
                // A tag of "x" "/" "y" is listed in tag.xml but names no single list file.
                if (b == "/")
                    ++tags_without_file;
                else
                    tag_files.insert("x" + b + "y.xml");
            }
            const std::string main = "_post/m" + b;
            posts.push_back(main + "/p" + b + ".md");
            post(posts.back(), "# t\n> 2020-01-01\n> " + tags + "\nneedle\n");
            posts.push_back(main + "/s" + b + "/q" + b + ".md");
            post(posts.back(), "# t\n> 2020-01-02\n> all\nneedle\n");
        }
        posts_with_header =
            static_cast<std::size_t>(std::count_if(posts.begin(), posts.end(), header_is_read));
    }
};

TEST(EveryNameByte, UpdateWritesWellFormedIndexesAndAValidSiteMap)
{
    const every_byte_site site;
    const auto run = testkit::run_bounded(site.path(), {"update"});

    std::string open_failures;
    for (const std::string& post : site.posts) {
        if (!header_is_read(post))
            open_failures += "md file open failed!\n";
    }
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out, open_failures));
    EXPECT_EQ("", run.err);

    const std::size_t classes = name_bytes().size();
    const std::string class_index = testkit::read_file(site / "_post/class.xml");
    EXPECT_EQ(classes, testkit::occurrences(class_index, "\t\t<main>"));
    EXPECT_EQ(classes, testkit::occurrences(class_index, "\t\t\t<item>"));
    for (const std::string& b : name_bytes()) {
        EXPECT_EQ("2", testkit::count_of(testkit::read_file(site / ("_post/m" + b + "/mdfiles.xml"))))
            << int(b[0]);
        EXPECT_EQ("1",
                  testkit::count_of(testkit::read_file(site / ("_post/m" + b + "/s" + b + "/mdfiles.xml"))))
            << int(b[0]);
    }
    EXPECT_EQ(std::to_string(site.posts.size()),
              testkit::count_of(testkit::read_file(site / "_post/mdfiles.xml")));
    EXPECT_EQ(std::to_string(site.posts_with_header),
              testkit::count_of(testkit::read_file(site / "_post/_tag/all.xml")));

    std::set<std::string> tag_files;
    for (const auto& entry : fs::directory_iterator(site / "_post/_tag"))
        tag_files.insert(entry.path().filename().string());
    EXPECT_EQ(site.tag_files, tag_files);
    // Five pages, the main classes, the tags (the one holding "/" too) and the sub classes.
    const std::size_t tags = site.tag_files.size() + site.tags_without_file;
    EXPECT_EQ(5 + classes + tags + classes,
              testkit::occurrences(testkit::read_file(site / "sitemap.xml"), "\t<url>\n"));
    testkit::expect_sound_site(site.path());
}

TEST(EveryNameByte, SearchListsEveryPostInWellFormedXml)
{
    const every_byte_site site;
    const auto run = testkit::run_bounded(site.path(), {"search", "needle"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    const std::string result = testkit::read_file(site / "search.xml");
    EXPECT_EQ(std::to_string(site.posts.size()), testkit::count_of(result));
    EXPECT_EQ(site.posts.size(), testkit::occurrences(result, "\t\t<item>"));
    testkit::expect_sound_site(site.path());
}

} // namespace
