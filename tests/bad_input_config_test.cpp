// config.xml and the tag folder in shapes the start-up tests do not try: a
// declaration and comments around the site address, and a tag folder that
// is a link leading nowhere. (config.xml as a pipe, a device or a huge file:
// config_shape_test.cpp.)
#include "robustness.hpp"

namespace {

namespace fs = testkit::fs;

// Title, date and tags lines make a full header; the date matters because a post without one draws
// a warning, and the first test wants standard error empty.
const std::string post_text = "# a\n> 2020-01-01\n> x\n";

TEST(BadInputConfig, DeclarationAndCommentsLeaveTheSiteAddressAsWritten)
{
    testkit::temp_site site;
    testkit::write_file(site / "config.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                             "<!-- the blog -->\n"
                                             "<config>\n"
                                             "  <!-- where the front end lives -->\n"
                                             "  <title>t</title>\n"
                                             "  <url>https://a.example/</url>\n"
                                             "</config>\n"
                                             "<!-- end -->\n");
    site.post("_post/notes/a.md", post_text);

    const auto run = testkit::run_bounded(site.path(), {"update"});
    // 1 is the status of an update that ran to its end; the runs stopped in the next test give 2.
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    EXPECT_EQ("", run.err);
    const std::string sitemap = testkit::read_file(site / "sitemap.xml");
    // The tabs and the closing tag are part of the searched text, so an address with a doubled
    // slash or stray blanks would not match.
    EXPECT_NE(std::string::npos, sitemap.find("\t\t<loc>https://a.example/</loc>\n")) << sitemap;
    EXPECT_NE(std::string::npos, sitemap.find("\t\t<loc>https://a.example/?do=class</loc>\n"));
    // The folder notes under _post is the post's class, which gives the site map this entry.
    EXPECT_NE(std::string::npos,
              sitemap.find("\t\t<loc>https://a.example/?class=_post/notes/mdfiles.xml</loc>\n"));
    testkit::expect_sound_site(site.path());
}

struct tag_folder_row {
    const char* what;
    const char* link_target;
};

TEST(BadInputConfig, TagFolderThatIsABrokenLinkStopsEveryRunAndTouchesNothing)
{
    // A relative target is resolved from the folder holding the link: "gone" becomes _post/gone,
    // which does not exist, and "_tag" becomes _post/_tag, the link itself.
    const tag_folder_row rows[] = {
        {"a link that leads nowhere", "gone"},
        {"a link to itself", "_tag"},
    };
    for (const tag_folder_row& row : rows) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"update"}, std::vector<std::string>{"search", "x"},
              std::vector<std::string>{}}) {
            testkit::temp_site site;
            site.post("_post/notes/a.md", post_text);
            // No run would write these texts, so a rewritten index file shows up when the
            // snapshots are compared.
            testkit::write_file(site / "_post/mdfiles.xml", "earlier list");
            testkit::write_file(site / "sitemap.xml", "earlier site map");
            fs::create_symlink(row.link_target, site / "_post/_tag");
            const auto before = testkit::snapshot(site.path());

            const auto run = testkit::run_bounded(site.path(), words);
            // The word counts 1, 2 and 0 differ, so the number tells which command line failed.
            const std::string shown =
                std::string(row.what) + " with " + std::to_string(words.size()) + " words";
            EXPECT_EQ(2, run.status) << shown;
            EXPECT_EQ("", run.out) << shown;
            EXPECT_EQ("mdindex: _post/_tag: not a folder\n", run.err) << shown;
            EXPECT_EQ(before, testkit::snapshot(site.path())) << shown;
            // is_symlink looks at the link itself, so it holds even though the target cannot be
            // reached.
            EXPECT_TRUE(fs::is_symlink(site / "_post/_tag")) << shown;
        }
    }
}

} // namespace
