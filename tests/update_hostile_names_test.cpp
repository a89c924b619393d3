// `mdindex update` on names and headers full of markup characters, control
// characters and bytes that are not UTF-8: every file it writes must still be
// well-formed XML, and the site map valid Sitemaps 0.9.
#include "test_support.hpp"

#include <cstdio>
#include <set>

namespace {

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
        run = testkit::run_mdindex(path(), {"update"});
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
    EXPECT_EQ("", site.run.err);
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

} // namespace
