// `mdindex update` on hostile names: markup characters, control characters,
// bytes that are not UTF-8, and every byte a Linux file name may hold (all
// but "/" and NUL) in main class, sub class, post and tag names. Every file
// written must be well-formed XML and the site map valid Sitemaps 0.9.
#include "robustness.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

// Names, headers and tags full of markup and control characters.
namespace markup {

namespace fs = testkit::fs;

const std::string main_class = "a&b <c> \"d\" 'e'";
const std::string sub_class = "\x01" "ctl\ttab\rcr";
// A backslash in a folder name turns into "/" in the post paths below it, so
// that folder holds no post; the class index and site map still name it.
const std::string backslash_sub_class = "back\\slash";
const std::string nul_tag("nul\0byte", 8);
// The tags of the post below, as the header reader splits them.
const std::vector<std::string> tags = {"c++", "a&b", "<x>", "\"q\"", "'y'", "\x01\x7f", "\xC3(",
                                       "tab\there", "a/b", nul_tag, "\xEF\xBF\xBE", "\xFF"};

std::string tags_line()
{
    std::string line = "> ";
    for (const std::string& tag : tags)
        line += tag + " ";
    return line + "\r\n";
}

struct hostile_site : testkit::temp_site {
    testkit::run_result run;

    hostile_site() : testkit::temp_site("https://site.example/i.php?l=en&amp;v=1")
    {
        post("_post/" + main_class + "/" + sub_class + "/\xFF\xFE bad & <x>.md",
             "# t\n> 2020-01-01\r\n" + tags_line() + "body\n");
        post("_post/quote\" apos' lt<.md", "# q\n> <&>\n> ,\n");
        post("_post/" + main_class + "/no header.md", "");
        fs::create_directories(path() / "_post" / main_class / backslash_sub_class);
        run = testkit::run_mdindex(path(), {"update"}, testkit::on_eight_threads);
    }
};

std::vector<fs::path> written_xml_files(const fs::path& root)
{
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (fs::is_regular_file(it->status()) && it->path().extension() == ".xml" &&
            it->path() != root / "config.xml")
            files.push_back(it->path());
    }
    return files;
}

// What xmllint reads back from `file` for an XPath string expression.
std::string xpath_string(const fs::path& file, const std::string& expression)
{
    const std::string command = "xmllint --xpath " + testkit::shell_quote(expression) + " " +
                                testkit::shell_quote(file.string()) + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "<popen failed>";
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, got);
    ::pclose(pipe);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(UpdateHostileNames, EveryWrittenFileIsWellFormedXml)
{
    const hostile_site site;
    EXPECT_EQ(1, site.run.status) << site.run.err;
    // The one post without a header, and the two tags that name no single file.
    std::string err = site.run.err;
    EXPECT_EQ(1u, testkit::take_lines_with(err, "no header.md: warning: no date in its header").size());
    EXPECT_EQ(1u, testkit::take_lines_with(err, ": warning: the tag \"a/b\" gets no list file, since it holds \"/\"").size());
    EXPECT_EQ(1u, testkit::take_lines_with(err, ": warning: the tag \"nul\\0byte\" gets no list file, since it holds a NUL byte").size());
    EXPECT_EQ("", err);
    EXPECT_EQ(0u, site.run.out.find("更新完成")) << site.run.out;

    const auto files = written_xml_files(site.path());
    // class, archive, mdfiles, tag, sitemap, three class lists, and the tag list files.
    EXPECT_EQ(8u + tags.size() - 2u + 1u, files.size());
    for (const fs::path& file : files) {
        std::string report;
        EXPECT_TRUE(testkit::xmllint_accepts(file, {}, &report)) << file << "\n" << report;
    }
    // Markup characters come back as they were.
    EXPECT_EQ(main_class, xpath_string(site / "_post/class.xml", "string(/data/class/main)"));
    const std::string quote_post = "//item[starts-with(., '_post/quote')]";
    EXPECT_EQ("<&>", xpath_string(site / "_post/archive.xml", "string(" + quote_post + "/@date)"));
    EXPECT_EQ("quote\" apos' lt<",
              xpath_string(site / "_post/mdfiles.xml", "string(" + quote_post + "/@title)"));
    EXPECT_EQ("1", xpath_string(site / "_post/class.xml", "count(//sub/item[.='back/slash'])"));
}

TEST(UpdateHostileNames, TagsThatFormASingleFileNameGetTheirListFile)
{
    const hostile_site site;
    std::set<std::string> expected;
    for (const std::string& tag : tags) {
        if (tag.find('/') == std::string::npos && tag.find('\0') == std::string::npos)
            expected.insert(tag + ".xml");
    }
    expected.insert(".xml"); // the second post's tags line holds only a comma
    std::set<std::string> actual;
    for (const auto& entry : fs::directory_iterator(site / "_post/_tag"))
        actual.insert(entry.path().filename().string());
    EXPECT_EQ(expected, actual);
}

TEST(UpdateHostileNames, SiteMapIsValidSitemaps09)
{
    const fs::path shared = testkit::shared_dir();
    if (shared.empty())
        GTEST_SKIP() << "no shared folder with schemas/sitemap.xsd beside the source tree";
    const hostile_site site;
    std::string report;
    EXPECT_TRUE(testkit::xmllint_accepts(site / "sitemap.xml", shared / "schemas/sitemap.xsd", &report))
        << report;
    EXPECT_NE(std::string::npos, testkit::read_file(site / "sitemap.xml")
                                     .find("<loc>https://site.example/i.php?l=en&amp;v=1?tag=_post/_tag/c%2B%2B.xml</loc>"));
}

TEST(UpdateHostileNames, OneThreadWritesWhatEightWrote)
{
    const hostile_site site;
    ASSERT_EQ(1, site.run.status) << site.run.err;
    testkit::expect_same_files_on_one_thread(site.path());
}

} // namespace

// Every byte a file name may hold.
namespace every_byte {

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
    const auto run = testkit::run_bounded(site.path(), {"update"}, testkit::on_eight_threads);

    std::string open_failures;
    for (const std::string& post : site.posts) {
        if (!header_is_read(post))
            open_failures += "md file open failed!\n";
    }
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out, open_failures));
    // Each post that could not be opened is named, and the posts without a
    // date are counted in one line.
    std::string err = run.err;
    EXPECT_EQ(testkit::occurrences(open_failures, "\n"), testkit::take_lines_with(err, ": warning: cannot open: ").size());
    EXPECT_EQ(1u, testkit::take_lines_with(err, ": warning: no date in its header").size());
    EXPECT_EQ("", err);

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

TEST(EveryNameByte, OneThreadWritesWhatEightWrote)
{
    const every_byte_site site;
    ASSERT_NE(2, testkit::run_bounded(site.path(), {"update"}, testkit::on_eight_threads).status);
    testkit::expect_same_files_on_one_thread(site.path());
}

} // namespace
