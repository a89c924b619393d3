// mdindex-new run as a user runs it: a fresh starter site that mdindex
// indexes without a word, and every refusal leaving the disk as it was.
#include "http_client.hpp"
#include "io/report.hpp"
#include "test_support.hpp"

#include <unistd.h>

namespace {

namespace fs = testkit::fs;

// Every path below `root` with its file's bytes (folders as "/"): what a
// refused run must leave as it was.
std::map<std::string, std::string> tree_of(const fs::path& root)
{
    // A map keyed by path, so two trees compare equal whatever order the directories are read in.
    // The root itself is not an entry.
    std::map<std::string, std::string> tree;
    // The iterator does not enter linked folders by default, so what lies behind a link is not
    // listed a second time under the link's name.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        // Cuts the root's own text off, leaving a path that starts with a slash, such as
        // "/full/.hidden".
        const std::string relative = it->path().string().substr(root.string().size());
        // symlink_status looks at the entry itself and not at what it points to, so a link is
        // recorded by its target and a change of target shows. The "/" for a folder keeps it apart
        // from an empty file, whose value is "".
        tree[relative] = fs::is_symlink(it->symlink_status())  ? "-> " + fs::read_symlink(it->path()).string()
                         : fs::is_directory(it->symlink_status()) ? std::string("/")
                                                                 : testkit::read_file(it->path());
    }
    return tree;
}

// The date in local time, in the form the starter posts carry it. Its ten characters and the
// closing NUL fit the 16 bytes.
std::string today()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

TEST(NewSite, MakesASiteThatIndexesWithoutAWarning)
{
    testkit::temp_dir scratch;
    // Both ways of giving a value are used, as the next argument and after "=", and the values
    // hold characters that XML must escape.
    const testkit::run_result made = testkit::run_program(
        MDINDEX_NEW_BINARY, scratch.path(),
        {"blog", "--title", "Tom & Jerry's <notes>", "--url=https://x.example/?a=1&b=\"2\"/", "--lang", "zh-CN"});
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("", made.err);
    EXPECT_EQ("made a new site in blog:\n"
              "  config.xml\n"
              "  about.md\n"
              "  _post/notes/Welcome.md\n"
              "  _post/notes/Writing a post.md\n"
              "next, preview it (it is indexed at start and again on every change):\n"
              "  mdindex-serve --root blog\n"
              "and publish it as a static site in blog/public:\n"
              "  mdindex-publish --root blog\n",
              made.out);
    const fs::path site = scratch.path() / "blog";
    // & < > and the double quote are escaped, while the apostrophe in the title stays as it is.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<config>\n"
              "    <url>https://x.example/?a=1&amp;b=&quot;2&quot;/</url>\n"
              "    <title>Tom &amp; Jerry's &lt;notes&gt;</title>\n"
              "    <lang>zh-CN</lang>\n"
              "</config>\n",
              testkit::read_file(site / "config.xml"));
    const std::string welcome = testkit::read_file(site / "_post/notes/Welcome.md");
    // A prefix test: title, today's date and tags must open the file, and the text below them is
    // left free.
    EXPECT_EQ(0u, welcome.rfind("# Welcome\n> " + today() + "\n> start, notes\n\n", 0)) << welcome;
    EXPECT_TRUE(fs::is_regular_file(site / "about.md"));

    const testkit::run_result update = testkit::run_mdindex(site, {"update"});
    // An update that did its work ends with 1 here, so it is the empty error text that shows there
    // was no warning.
    EXPECT_EQ(1, update.status);
    EXPECT_EQ("", update.err);
    const std::string list = testkit::read_file(site / "_post/notes/mdfiles.xml");
    EXPECT_NE(std::string::npos, list.find("_post/notes/Welcome.md")) << list;
    EXPECT_NE(std::string::npos, list.find("_post/notes/Writing a post.md")) << list;
    const std::string sitemap = testkit::read_file(site / "sitemap.xml");
    // The address goes through a second program: it is read back from config.xml, gets the query
    // "?do=class" appended, and is escaped again. Unescaping or escaping once too often would show
    // here.
    EXPECT_NE(std::string::npos, sitemap.find("<loc>https://x.example/?a=1&amp;b=&quot;2&quot;/?do=class</loc>"))
        << sitemap;
}

// The second command it prints: the preview shows the posts on its first page.
TEST(NewSite, ThePreviewShowsTheNewSiteAtOnce)
{
    testkit::temp_dir scratch;
    ASSERT_EQ(0, testkit::run_program(MDINDEX_NEW_BINARY, scratch.path(), {"blog"}).status);
    testkit::server_process server(scratch.path() / "blog");
    // No update is run by hand before this, so the list can only come from the indexing the server
    // does at its start.
    const testkit::http_reply list = testkit::http_get(server.port(), "/_post/mdfiles.xml");
    EXPECT_EQ(200, list.status);
    EXPECT_NE(std::string::npos, list.body.find(">_post/notes/Welcome.md</item>")) << list.body;
    EXPECT_NE(std::string::npos, list.body.find(">_post/notes/Writing a post.md</item>")) << list.body;
    EXPECT_EQ(200, testkit::http_get(server.port(), "/about.md").status);
    // Stopped first, so that the errors read next are complete.
    EXPECT_EQ(0, server.stop());
    // The count is checked and the text after "in " is left open.
    EXPECT_EQ(0u, server.errors().rfind("mdindex-serve: updated: 2 posts in ", 0)) << server.errors();
}

TEST(NewSite, DefaultsNameTheFolderAndThePreviewAddress)
{
    testkit::temp_dir scratch;
    fs::create_directories(scratch.path() / "empty");
    // An existing folder is accepted as long as it is empty. Given as ".", it still gets its real
    // name, "empty", as the title, while the printed command repeats the "." as it was typed.
    const testkit::run_result made = testkit::run_program(MDINDEX_NEW_BINARY, scratch.path() / "empty", {"."});
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<config>\n"
              "    <url>http://127.0.0.1:8080/</url>\n"
              "    <title>empty</title>\n"
              "    <lang>en</lang>\n"
              "</config>\n",
              testkit::read_file(scratch.path() / "empty/config.xml"));
    EXPECT_NE(std::string::npos, made.out.find("\n  mdindex-serve --root .\n")) << made.out;

    // Neither "a" nor "a/b c" exists, so the parents are made too. The address lacks its final
    // slash, which brings a warning but still ends with 0.
    const testkit::run_result nested =
        testkit::run_program(MDINDEX_NEW_BINARY, scratch.path(), {"a/b c/site", "--url", "https://y.example"});
    EXPECT_EQ(0, nested.status);
    EXPECT_EQ("mdindex-new: --url: warning: the site address does not end in \"/\"; the site map appends its "
              "queries to it as it is\n",
              nested.err);
    // The path has a space, so the command is printed with shell quotes and can be pasted. "blog"
    // and "." are printed without them.
    EXPECT_NE(std::string::npos, nested.out.find("\n  mdindex-publish --root 'a/b c/site'\n")) << nested.out;
    EXPECT_TRUE(fs::is_regular_file(scratch.path() / "a/b c/site/_post/notes/Writing a post.md"));
}

TEST(NewSite, RefusesAndWritesNothing)
{
    testkit::temp_dir scratch;
    fs::create_directories(scratch.path() / "full");
    testkit::write_file(scratch.path() / "full/.hidden", "mine\n");
    testkit::write_file(scratch.path() / "file", "mine\n");
    fs::create_directories(scratch.path() / "empty");
    // The target is relative to the folder the link lies in, so it points at the empty folder
    // beside it. That folder alone would be accepted, so it is the link that is refused.
    fs::create_symlink("empty", scratch.path() / "link");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    // In the option rows "new" does not exist and could be made, so they show that the arguments
    // are checked before anything is written. "link/" is named without its slash in the message,
    // and a slash at the end does not get round the link check.
    const row rows[] = {
        {"not empty", {"full"}, "mdindex-new: full: not empty: mdindex-new makes a site only in a new or empty folder\n"},
        {"a file", {"file"}, "mdindex-new: file: not a folder\n"},
        {"a link", {"link/"}, "mdindex-new: link: a symbolic link; give the folder itself\n"},
        {"below a file", {"file/site"}, "mdindex-new: file/site: Not a directory\n"},
        {"no folder", {}, "mdindex-new: mdindex-new: needs the folder to make the site in (see --help)\n"},
        {"two folders", {"a", "b"}, "mdindex-new: b: one folder only (see --help)\n"},
        {"unknown option", {"new", "--titel", "x"}, "mdindex-new: --titel: unknown option (see --help)\n"},
        {"no value", {"new", "--lang"}, "mdindex-new: --lang: needs a value\n"},
        {"blank address", {"new", "--url", " "}, "mdindex-new: --url: the site address is empty\n"},
        {"control bytes in the name", {"file/\x1b[2J"}, "mdindex-new: \"file/\\033[2J\": Not a directory\n"},
    };
    // Taken once, after the setup. Every row must leave the disk alone, so one snapshot serves
    // them all.
    const auto before = tree_of(scratch.path());
    for (const row& r : rows) {
        const testkit::run_result run = testkit::run_program(MDINDEX_NEW_BINARY, scratch.path(), r.args);
        EXPECT_EQ(2, run.status) << r.what;
        EXPECT_EQ("", run.out) << r.what;
        EXPECT_EQ(r.err, run.err) << r.what;
        EXPECT_EQ(before, tree_of(scratch.path())) << r.what;
    }
}

} // namespace
