// The site map sitemap.xml, written in the working directory.
#include "writers/sitemap.hpp"

#include "test_support.hpp"
#include "writers/plain_forms.hpp"

#include <stdexcept>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

// gen_sitemap reads config.xml from and writes sitemap.xml into the working directory.
struct sitemap_site : testkit::temp_dir {
    // The initializer runs before the constructor body, so this holds the old working directory
    // before the body moves into the temporary folder.
    fs::path previous = fs::current_path();

    explicit sitemap_site(const std::string& config_text)
    {
        testkit::write_file(path() / "config.xml", config_text);
        fs::current_path(path());
    }
    // This body runs before the base class is destroyed, so the process has left the temporary
    // folder by the time the base part goes.
    ~sitemap_site() { fs::current_path(previous); }

    std::string sitemap() const { return testkit::read_file(path() / "sitemap.xml"); }
};

// The address goes in raw, so a caller must already have written it as XML text, with "&amp;" for
// an ampersand.
std::string config_with_url(const std::string& url)
{
    return "<config><url>" + url + "</url></config>\n";
}

// Nothing is encoded here: loc must arrive percent-encoded and XML-escaped. The default date is
// the day part of the "2021-06-05 10:00:00" that the tests pass in.
std::string entry(const std::string& loc, const char* priority, const std::string& date = "2021-06-05")
{
    return "\t<url>\n\t\t<loc>" + loc + "</loc>\n\t\t<lastmod>" + date +
           "</lastmod>\n\t\t<changefreq>weekly</changefreq>\n\t\t<priority>" + priority +
           "</priority>\n\t</url>\n";
}

const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                         "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";

std::string fixed_pages(const std::string& u)
{
    return entry(u, "1") + entry(u + "?do=class", "0.9") + entry(u + "?do=tag", "0.9") +
           entry(u + "?do=archive", "0.9") + entry(u + "?do=about", "0.9");
}

TEST(Sitemap, ListsPagesClassesTagsThenSubClassesWithEncodedListPaths)
{
    sitemap_site site(config_with_url("https://s.example/"));
    // The two lists run in parallel by position: "notes" has three sub classes, "bare" has none
    // and "a b&c" has "d".
    const string_list main_classes{"notes", "bare", "a b&c"};
    const string_lists sub_classes{{"linux", "linux/kernel", "x\\y"}, {}, {"d"}};
    const string_list tag_names{"c++", "a/b", "", "caf\xC3\xA9"};
    gen_sitemap("_post/", main_classes, sub_classes, tag_names,
                {"2021-06-05 10:00:00", "2020-01-01 00:00:00"});

    const std::string u = "https://s.example/";
    // Main classes and tags come at 0.8, then sub classes at 0.6. A backslash in a sub class turns
    // into a slash (x\y becomes x/y), a slash in a tag stays, and the empty tag still gets an
    // entry for ".xml".
    const std::string expected =
        head + fixed_pages(u) + entry(u + "?class=_post/notes/mdfiles.xml", "0.8") +
        entry(u + "?class=_post/bare/mdfiles.xml", "0.8") +
        entry(u + "?class=_post/a%20b%26c/mdfiles.xml", "0.8") +
        entry(u + "?tag=_post/_tag/c%2B%2B.xml", "0.8") + entry(u + "?tag=_post/_tag/a/b.xml", "0.8") +
        entry(u + "?tag=_post/_tag/.xml", "0.8") + entry(u + "?tag=_post/_tag/caf%C3%A9.xml", "0.8") +
        entry(u + "?class=_post/notes/linux/mdfiles.xml", "0.6") +
        entry(u + "?class=_post/notes/linux/kernel/mdfiles.xml", "0.6") +
        entry(u + "?class=_post/notes/x/y/mdfiles.xml", "0.6") +
        entry(u + "?class=_post/a%20b%26c/d/mdfiles.xml", "0.6") + "</urlset>";
    EXPECT_SAME_TEXT(expected, site.sitemap());
    // Five pages, three classes, four tags, four sub classes.
    EXPECT_EQ(2u + 6u * 16u + 1u, testkit::lines_of(site.sitemap()).size());
}

struct address_case {
    const char* config_url; // as written inside <url>
    std::string u;          // the address as it appears in <loc>
};

TEST(Sitemap, SiteAddressIsUsedAsWrittenAndEscapedForXml)
{
    // Spaces around the address are kept, while a tab or line break becomes a character reference.
    // "&amp;" is read as "&" and escaped again on writing, so it looks unchanged.
    const std::vector<address_case> cases = {
        {"https://s.example", "https://s.example"},
        {"https://s.example/", "https://s.example/"},
        {"  https://s.example/ ", "  https://s.example/ "},
        {"\n\thttps://s.example/\n", "&#10;&#9;https://s.example/&#10;"},
        {"https://s.example/i.php?l=en&amp;v=1", "https://s.example/i.php?l=en&amp;v=1"},
    };
    for (const address_case& c : cases) {
        sitemap_site site(config_with_url(c.config_url));
        gen_sitemap("_post/", {}, {}, {}, {"2021-06-05 10:00:00"});
        EXPECT_SAME_TEXT(head + fixed_pages(c.u) + "</urlset>", site.sitemap()) << c.config_url;
    }
}

TEST(Sitemap, MissingSiteAddressThrowsAndKeepsThePreviousSiteMap)
{
    sitemap_site site("<config><title>no address</title></config>\n");
    testkit::write_file(site.path() / "sitemap.xml", "previous");
    EXPECT_THROW(gen_sitemap("_post/", {"notes"}, {{}}, {}, {"2021-06-05 10:00:00"}), std::runtime_error);
    // The old text survives only if the address is checked before sitemap.xml is replaced.
    EXPECT_EQ("previous", site.sitemap());
    // The two entries are config.xml and sitemap.xml, so the failed run leaves no extra file
    // behind.
    EXPECT_EQ(2, std::distance(fs::directory_iterator(site.path()), {}));
}

} // namespace
