// The binary's start-up, dispatch table, exit statuses and error stops.
#include "robustness.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using testkit::run_mdindex;

// Runs the built program in throwaway folders and compares exit status, both output streams and
// the files left behind. Three statuses occur: 1 for a normal run, the greeting included, 0 with
// no output for two words whose first is not search, and 2 for an error stop. Start-up makes the
// post and tag folders, then reads config.xml, and only then acts on the words, so an error stop
// looks the same for the greeting and the update.
const std::string greeting = std::string("Hello, Velnor!  ") + MDINDEX_PRODUCT_URL + "\n";

using testkit::is_completion_line;

// Lists folders as well as files, relative to root. Sorted because a directory iterator gives no
// fixed order; the tests compare the whole result, so a single extra file fails them.
std::vector<std::string> files_below(const fs::path& root)
{
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        found.push_back(fs::relative(it->path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

struct dispatch_row {
    std::vector<std::string> words;
    std::string out; // "completion" stands for the completion line
    int status;
};

TEST(Dispatch, EveryCommandLineGivesItsOutputAndStatus)
{
    // Words must match exactly: a capital or a trailing blank makes another word. One unknown word
    // gives the greeting, two words whose first is not search give silence, and three give the
    // greeting even after a known command.
    const dispatch_row rows[] = {
        {{"update"}, "completion", 1},
        {{}, greeting, 1},
        {{"hello"}, greeting, 1},
        {{"search"}, greeting, 1},
        {{"UPDATE"}, greeting, 1},
        {{"update "}, greeting, 1},
        {{"update", "now"}, "", 0},
        {{"Search", "x"}, "", 0},
        {{"", ""}, "", 0},
        {{"search", "x"}, "", 1},
        {{"search", ""}, "", 1},
        {{"search", "x", "y"}, greeting, 1},
        {{"update", "a", "b"}, greeting, 1},
    };
    for (const dispatch_row& row : rows) {
        // A new site for each row, so that a search.xml from an earlier row cannot be taken for
        // this one's.
        testkit::temp_site site;
        const auto got = run_mdindex(site.path(), row.words);
        std::string shown;
        for (const auto& word : row.words)
            shown += "[" + word + "]";
        EXPECT_EQ(row.status, got.status) << shown;
        if (row.out == "completion")
            EXPECT_TRUE(is_completion_line(got.out)) << shown << " printed " << got.out;
        else
            EXPECT_EQ(row.out, got.out) << shown;
        // Every site here is without posts, which an update says.
        EXPECT_EQ(row.out == "completion" ? testkit::no_posts_warning : "", got.err) << shown;
        // Checked in both directions: two words starting with search must leave the file, even
        // with an empty keyword, and the other rows must not.
        EXPECT_EQ(row.words.size() == 2 && row.words[0] == "search",
                  fs::exists(site / "search.xml"))
            << shown;
    }
}

TEST(StartUp, CreatesThePostAndTagFoldersAndAnEmptyUpdateWritesNothing)
{
    testkit::temp_site site;
    const auto got = run_mdindex(site.path(), {"update"});
    EXPECT_EQ(1, got.status);
    EXPECT_TRUE(is_completion_line(got.out)) << got.out;
    EXPECT_EQ((std::vector<std::string>{"_post", "_post/_tag", "config.xml"}), files_below(site.path()));
}

TEST(StartUp, ClassFoldersWithoutPostsWriteNoIndex)
{
    testkit::temp_site site;
    fs::create_directories(site / "_post/notes/linux");
    testkit::write_file(site / "_post/notes/readme.txt", "not a post");
    const auto got = run_mdindex(site.path(), {"update"});
    EXPECT_EQ(1, got.status);
    EXPECT_EQ((std::vector<std::string>{"_post", "_post/_tag", "_post/notes", "_post/notes/linux",
                                        "_post/notes/readme.txt", "config.xml"}),
              files_below(site.path()));
}

TEST(StartUp, ConfigWithoutUrlIsEnoughForAllButTheSiteMap)
{
    // The XML reader takes an empty file as a document without elements.
    for (const char* config : {"<?xml version=\"1.0\"?>\n<!-- site -->\n<config><title>t</title></config>", ""}) {
        testkit::temp_dir root;
        testkit::write_file(root / "config.xml", config);
        EXPECT_EQ(greeting, run_mdindex(root.path(), {}).out);
        EXPECT_EQ(1, run_mdindex(root.path(), {"search", "x"}).status);
        // An update without posts writes no site map, so the address that config.xml lacks is not
        // needed here.
        const auto update = run_mdindex(root.path(), {"update"});
        EXPECT_EQ(1, update.status);
        EXPECT_TRUE(is_completion_line(update.out));
    }
}

struct error_row {
    const char* what;
    void (*prepare)(const fs::path& root);
    std::string message; // the whole standard error
};

TEST(ErrorStop, PrintsOneLineOnStandardErrorNothingOnStandardOutputAndExits2)
{
    const error_row rows[] = {
        {"no config.xml", [](const fs::path&) {},
         "mdindex: config.xml: No such file or directory\n"},
        {"config.xml is a folder", [](const fs::path& r) { fs::create_directory(r / "config.xml"); },
         "mdindex: config.xml: Is a directory\n"},
        {"malformed config.xml",
         [](const fs::path& r) { testkit::write_file(r / "config.xml", "<config><url>x</config>\n"); },
         "mdindex: config.xml: line 2: not well-formed XML: unexpected end of data\n"},
        {"_post is a file",
         [](const fs::path& r) {
             testkit::write_file(r / "config.xml", "<config/>");
             testkit::write_file(r / "_post", "");
         },
         "mdindex: _post: not a folder\n"},
        {"_post/_tag is a file",
         [](const fs::path& r) {
             testkit::write_file(r / "config.xml", "<config/>");
             fs::create_directory(r / "_post");
             testkit::write_file(r / "_post/_tag", "");
         },
         "mdindex: _post/_tag: not a folder\n"},
        {"_post is a dangling link",
         [](const fs::path& r) {
             testkit::write_file(r / "config.xml", "<config/>");
             fs::create_symlink("gone", r / "_post");
         },
         "mdindex: _post: not a folder\n"},
    };
    for (const error_row& row : rows) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{}, std::vector<std::string>{"update"}}) {
            testkit::temp_dir root;
            row.prepare(root.path());
            const auto got = run_mdindex(root.path(), words);
            EXPECT_EQ(2, got.status) << row.what;
            EXPECT_EQ("", got.out) << row.what;
            EXPECT_EQ(row.message, got.err) << row.what;
        }
    }
}

TEST(ErrorStop, MissingConfigStillCreatesTheFoldersFirst)
{
    // temp_dir brings no config.xml, so the run stops, yet the folders exist because start-up
    // makes them before it reads the file.
    testkit::temp_dir root;
    EXPECT_EQ(2, run_mdindex(root.path(), {}).status);
    EXPECT_TRUE(fs::is_directory(root / "_post/_tag"));
}

TEST(ErrorStop, AnUnreadableFolderStopsTheUpdateBeforeAnyIndexIsWritten)
{
    // Root passes permission checks whatever the mode bits say, so the run has to be made as
    // another user, and switching to one takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the binary as another user";
    testkit::temp_site site;
    site.post("_post/open/a.md", "# a\n> 2020-01-01\n> x\n");
    site.post("_post/locked/b.md", "# b\n> 2020-01-01\n> x\n");
    fs::create_directories(site / "_post/_tag");
    testkit::give_to_nobody(site.path());
    // Takes the rights from the owner too, who is by now the user the run is made as.
    fs::permissions(site / "_post/locked", fs::perms::no_perms);

    const auto got = run_mdindex(site.path(), {"update"}, testkit::become_nobody);
    EXPECT_EQ(2, got.status);
    EXPECT_EQ("", got.out);
    EXPECT_EQ("mdindex: _post/locked: Permission denied\n", got.err);
    // The post in open is readable, yet even the class index is absent: one unreadable folder
    // stops the whole update, not just its own class.
    EXPECT_FALSE(fs::exists(site / "_post/class.xml"));
}

} // namespace
