// config.xml in shapes that are no configuration (a device, a pipe, a file
// too large to be one) and site addresses made of nothing: each is the error
// stop of start-up or of the site map, and leaves every file as it was.
#include "io_support.hpp"

#include <unistd.h>

namespace {

namespace fs = testkit::fs;

const std::string post_text = "# a\n> 2020-01-01\n> x\n";
const std::string config_text = "<config><url>https://a.example/</url></config>\n";

// A site with a post and index files from an earlier run, to see that none changes.
void add_earlier_files(const testkit::temp_site& site)
{
    site.post("_post/notes/a.md", post_text);
    testkit::write_file(site / "_post/mdfiles.xml", "earlier list");
    testkit::write_file(site / "sitemap.xml", "earlier site map");
}

struct config_row {
    const char* what;
    void (*make)(const fs::path& config);
    const char* reason; // nullptr: the run goes on
};

// Valid XML padded with white space to `size` bytes.
void write_padded_config(const fs::path& config, std::size_t size)
{
    testkit::write_file(config, config_text + std::string(size - config_text.size(), ' '));
}

TEST(ConfigShape, OnlyARegularFileOfAtMostSixteenMegabytesIsRead)
{
    const config_row rows[] = {
        {"a link to /dev/zero", [](const fs::path& c) { fs::create_symlink("/dev/zero", c); },
         "not a regular file"},
        {"a named pipe", [](const fs::path& c) { testkit::make_fifo(c); }, "not a regular file"},
        {"a folder", [](const fs::path& c) { fs::create_directory(c); }, "Is a directory"},
        {"17 MB", [](const fs::path& c) { write_padded_config(c, std::size_t{17} << 20); }, "larger than 16 MB"},
        {"16 MB and a byte", [](const fs::path& c) { write_padded_config(c, (std::size_t{16} << 20) + 1); },
         "larger than 16 MB"},
        {"exactly 16 MB", [](const fs::path& c) { write_padded_config(c, std::size_t{16} << 20); }, nullptr},
        {"a link to a regular file", [](const fs::path& c) {
             testkit::write_file(c.parent_path() / "real.xml", config_text);
             fs::create_symlink("real.xml", c);
         },
         nullptr},
    };
    for (const config_row& row : rows) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"update"}, std::vector<std::string>{}}) {
            const std::string shown = std::string(row.what) + (words.empty() ? ", greeting" : ", update");
            testkit::temp_site site;
            add_earlier_files(site);
            fs::remove(site / "config.xml");
            row.make(site / "config.xml");
            const auto before = testkit::snapshot(site.path());

            const auto run = testkit::run_bounded(site.path(), words);
            if (row.reason == nullptr) {
                EXPECT_EQ(1, run.status) << shown << run.err;
                EXPECT_EQ("", run.err) << shown;
                continue;
            }
            EXPECT_EQ(2, run.status) << shown;
            EXPECT_EQ("", run.out) << shown;
            EXPECT_EQ(std::string("mdindex: config.xml: ") + row.reason + "\n", run.err) << shown;
            EXPECT_EQ(before, testkit::snapshot(site.path())) << shown;
        }
    }
}

struct address_row {
    const char* what;
    const char* url_element;
    const char* loc; // the first <loc> of the site map; nullptr: the error stop
};

TEST(ConfigShape, AnAddressOfNothingButWhiteSpaceIsAMissingOne)
{
    const address_row rows[] = {
        {"empty", "<url></url>", nullptr},
        {"self-closing", "<url/>", nullptr},
        {"spaces", "<url>   </url>", nullptr},
        {"tabs and line ends", "<url>\t\r\n \n</url>", nullptr},
        {"text inside white space is kept as written", "<url> https://a.example/ </url>",
         "<loc> https://a.example/ </loc>"},
    };
    for (const address_row& row : rows) {
        testkit::temp_site site;
        add_earlier_files(site);
        testkit::write_file(site / "config.xml", std::string("<config>") + row.url_element + "</config>\n");

        const auto run = testkit::run_bounded(site.path(), {"update"});
        const std::string sitemap = testkit::read_file(site / "sitemap.xml");
        if (row.loc != nullptr) {
            EXPECT_EQ(1, run.status) << row.what << run.err;
            EXPECT_NE(std::string::npos, sitemap.find(row.loc)) << row.what << sitemap;
            continue;
        }
        EXPECT_EQ(2, run.status) << row.what;
        EXPECT_EQ("", run.out) << row.what;
        EXPECT_EQ("mdindex: config.xml: the <url> element inside <config> is empty\n", run.err) << row.what;
        EXPECT_EQ("earlier site map", sitemap) << row.what;
    }
}

} // namespace
