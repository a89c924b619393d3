// mdindex-publish run on temporary sites: what OUT holds, what a second run
// leaves alone, what goes when the source goes, the refusals, the links, the
// feed and the warning for checkout times.
#include "expected_lists.hpp"
#include "test_support.hpp"

#include "publish/feed.hpp"
#include "publish/manifest.hpp"
#include "publish/publish_run.hpp"
#include "publish/site_files.hpp"

#include <chrono>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

namespace fs = testkit::fs;
using testkit::read_file;
using testkit::run_result;

// Writes a file, making its folders first.
void write_file(const fs::path& path, const std::string& bytes)
{
    // Creating folders that already exist is no error, so this also serves to rewrite a file in
    // place.
    fs::create_directories(path.parent_path());
    testkit::write_file(path, bytes);
}

// A small front end of its own, so the tests need no npm: a page, a module
// that loads a vendored library, and the library.
struct front_end_fixture {
    // The publishing program finds the front end through MDINDEX_WEB_DIR, which child processes
    // inherit. The variable belongs to the whole test process, so two of these fixtures must not
    // be alive at once: the first to go would unset it for the other.
    testkit::temp_dir web;
    front_end_fixture()
    {
        write_file(web / "index.html", "<!doctype html>\n<html>\n<head>\n  <title>t</title>\n"
                                       "  <script type=\"module\" src=\"assets/app.js\"></script>\n</head>\n"
                                       "<body></body>\n</html>\n");
        write_file(web / "404.html", "<!doctype html><title>not found</title>\n");
        // The 2,000 spaces bring the module over 1,024 bytes, the size from which a gzip copy is
        // expected. The other files here stay below it.
        write_file(web / "assets/app.js", "import lib from './vendor/lib.min.js';\n" + std::string(2000, ' ') + "\n");
        write_file(web / "assets/vendor/lib.min.js", "export default 1;\n");
        // This file and the one below tests/ belong to the front end's development and must not
        // reach OUT.
        write_file(web / "package.json", "{}\n");
        write_file(web / "tests/a.test.mjs", "\n");
        ::setenv("MDINDEX_WEB_DIR", web.path().c_str(), 1);
    }
    ~front_end_fixture() { ::unsetenv("MDINDEX_WEB_DIR"); }
};

// Runs the built program itself as a child process. The tests judge it by its exit status, its two
// output streams and the files it leaves. Without arguments it writes to public/ below the root.
run_result publish(const fs::path& root, std::vector<std::string> args = {})
{
    return testkit::run_program(MDINDEX_PUBLISH_BINARY, root, args);
}

// Unpacks a whole gzip stream in memory. A damaged or cut stream gives a fixed text in place of
// the bytes, so a comparison with the original fails and the test shows why.
std::string gunzip(const std::string& bytes)
{
    z_stream stream{};
    // Adding 16 to the window bits tells zlib to expect the gzip header and trailer; without it a
    // .gz file is refused.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return {};
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    char block[16384];
    int result = Z_OK;
    // Each round gives at most 16,384 bytes: 40,000 bytes come as 16,384, 16,384 and 7,232.
    // inflate returns Z_STREAM_END at the proper end. On input that stops early it can make no
    // progress and returns Z_BUF_ERROR, so the loop ends there too.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what is left free of the block, so the difference is what this round wrote.
        out.append(block, sizeof block - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string("(not a whole gzip stream)");
}

// Tells whether a file was touched between two runs. A replaced file has another inode, and one
// rewritten in place has another modification time, even when the bytes are the same.
struct file_identity {
    ino_t inode;
    long long seconds;
    long nanoseconds;
    bool operator==(const file_identity&) const = default;
};

// Maps each regular file below `root`, by its path relative to it, to its identity. Folders and
// links are left out, and lstat keeps a link from being counted as the file it points to.
std::map<std::string, file_identity> identities(const fs::path& root)
{
    std::map<std::string, file_identity> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        struct stat info;
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            found[it->path().lexically_relative(root).generic_string()] = {info.st_ino, info.st_mtim.tv_sec,
                                                                           info.st_mtim.tv_nsec};
    }
    return found;
}

// The test's own statement of which files get a gzip copy, kept apart from the program's so that
// the two check each other. For "feed.xml" the last four of eight characters are compared with
// ".xml"; "0.bin" matches none.
bool is_compressible(const std::string& path)
{
    for (const char* extension : {".html", ".js", ".css", ".xml", ".md", ".svg", ".txt", ".json"}) {
        const std::string e = extension;
        if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

// Sets access and modification time to a whole second, with zero nanoseconds. AT_SYMLINK_NOFOLLOW
// makes it act on a link itself. The change time cannot be set this way and moves to the present.
void set_time(const fs::path& path, std::time_t time)
{
    const struct timespec times[2] = {{time, 0}, {time, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A site with three posts, one ordinary file at its root and one picture, next to a front end.
// `front_end` sets the environment variable when it is constructed, before a test body can start
// the program.
class PublishTest : public ::testing::Test {
protected:
    front_end_fixture front_end;
    testkit::temp_site site{"https://blog.example/"};

    void SetUp() override
    {
        site.post("_post/notes/first.md", "# first\n> 2024-01-02\n> c++, tools\n\nThe first post's body.\n");
        // With 1,500 x's this is the one post large enough for a gzip copy, which later tests
        // watch come and go.
        site.post("_post/notes/deep/second.md",
                  "# second\n> 2024-02-03\n> tools\n\n" + std::string(1500, 'x') + "\n");
        site.post("_post/about.md", "# about\n> 2024-03-04\n> site\n\nAbout this site.\n");
        write_file(site / "about.md", "Hello.\n");
        write_file(site / "_post/notes/picture.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
        // The posts' times are 1,000 seconds apart. That fixes the order of the feed, about.md
        // being the newest, and keeps the warning for posts that share one time from appearing.
        set_time(site / "_post/notes/first.md", 1700000000);
        set_time(site / "_post/notes/deep/second.md", 1700001000);
        set_time(site / "_post/about.md", 1700002000);
    }
    fs::path out() const { return site / "public"; }
};

TEST_F(PublishTest, OutHoldsEverySiteFileAndTheFrontEndByteForByte)
{
    // The hidden files and search.xml are there to be left out; the expected map below skips
    // exactly these and OUT.
    write_file(site / ".secret", "hidden\n");
    write_file(site / "_post/.draft-notes.txt", "hidden\n");
    write_file(site / "search.xml", "<search/>\n");
    const run_result run = publish(site.path());
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    ASSERT_EQ(1u, testkit::lines_of(run.out).size()) << run.out;
    // about.md at the root is an ordinary file, so the count is three and not four.
    EXPECT_NE(std::string::npos, run.out.find("3 posts")) << run.out;

    // Every site file but the hidden ones, search.xml and OUT; then the front end, feed, _headers.
    std::map<std::string, std::string> expected;
    // The snapshot is taken after the run, so it holds the lists the update has just written. OUT
    // lies inside the site, so public/ must be skipped or OUT would be expected to hold itself.
    for (const auto& [path, bytes] : testkit::snapshot(site.path())) {
        if (path.rfind("public/", 0) == 0 || path == ".secret" || path == "_post/.draft-notes.txt" ||
            path == "search.xml")
            continue;
        expected[path] = bytes;
    }
    for (const auto& [path, bytes] : testkit::snapshot(front_end.web.path())) {
        if (path != "package.json" && path.rfind("tests/", 0) != 0)
            expected[path] = bytes;
    }
    std::map<std::string, std::string> published = testkit::snapshot(out());
    ASSERT_TRUE(published.count("index.html"));
    // The published page is the front end's with a link to the feed added. It cannot equal its
    // source, so this link is checked by itself.
    EXPECT_NE(std::string::npos,
              published["index.html"].find("<link rel=\"alternate\" type=\"application/atom+xml\" href=\"feed.xml\""));
    for (const char* made : {"index.html", "feed.xml", "_headers", ".mdindex-publish", ".mdindex-publish-manifest"}) {
        // Taken over from the published files, so the comparison at the end does not judge the
        // content of these five.
        expected[made] = published[made];
    }
    // The static search index: its manifest, base and catalogue (tests/search_index_test.cpp
    // checks what they hold).
    for (const char* piece : {"_search/manifest.json", "_search/b1/t/0.bin", "_search/b1/c/0.txt"})
        EXPECT_TRUE(published.count(piece)) << piece;
    for (const auto& [path, bytes] : published)
        if (path.rfind("_search/", 0) == 0)
            expected[path] = bytes;
    // The catalogue parts its fields with tabs: the "c++, tools" of the post's header comes out as
    // two fields after the path.
    EXPECT_NE(std::string::npos, published["_search/b1/c/0.txt"].find("\t_post/notes/first.md\tc++\ttools\n"));
    // Each post list has its offsets file, read from the list.
    std::size_t lists = 0;
    // The length check comes before the substr, which would otherwise count back past the start of
    // a very short path. class.xml and tag.xml directly in _post/ have no offsets file.
    for (const auto& [path, bytes] : testkit::snapshot(site.path()))
        if (path.rfind("_post/", 0) == 0 && path.size() > 4 && path.substr(path.size() - 4) == ".xml" &&
            path != "_post/class.xml" && path != "_post/tag.xml") {
            expected["list-offsets/" + path + ".offsets"] = testkit::expected_list_offsets(bytes);
            ++lists;
        }
    // Without the count, a loop that matched no list would pass unnoticed.
    EXPECT_EQ(7u, lists);
    std::set<std::string> compressed;
    // Takes the gzip copies out of `published` while checking them, so that the comparison below
    // is between plain files. erase returns the next entry, so the iterator moves on in the else
    // branch alone. A copy whose plain file is missing ends the test.
    for (auto it = published.begin(); it != published.end();) {
        if (it->first.size() > 3 && it->first.substr(it->first.size() - 3) == ".gz") {
            const std::string base = it->first.substr(0, it->first.size() - 3);
            ASSERT_TRUE(published.count(base)) << it->first;
            EXPECT_EQ(published[base], gunzip(it->second)) << it->first;
            struct stat a, b;
            ASSERT_EQ(0, ::stat((out() / base).c_str(), &a));
            ASSERT_EQ(0, ::stat((out() / it->first).c_str(), &b));
            // A gzip copy carries the time of its plain file to the nanosecond, not the time at
            // which it was packed.
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << it->first;
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << it->first;
            compressed.insert(base);
            it = published.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(expected, published);
    for (const auto& [path, bytes] : published) {
        // Checked in both directions: a copy that is due must exist, and one that is not must not.
        // app.js, over 2,000 bytes, is due; the root's about.md, with 7 bytes, is not, though its
        // extension would qualify.
        const bool due = bytes.size() >= 1024 && is_compressible(path);
        EXPECT_EQ(due, compressed.count(path) == 1) << path;
    }
    // Copies carry their source's time.
    struct stat source, copy;
    ASSERT_EQ(0, ::stat((site / "_post/notes/first.md").c_str(), &source));
    ASSERT_EQ(0, ::stat((out() / "_post/notes/first.md").c_str(), &copy));
    EXPECT_EQ(source.st_mtim.tv_sec, copy.st_mtim.tv_sec);
    // The posts are served with a sandbox policy of their own, while the front end's assets get no
    // rule.
    EXPECT_NE(std::string::npos, published["_headers"].find("/_post/*\n  Content-Security-Policy: sandbox;"));
    EXPECT_EQ(std::string::npos, published["_headers"].find("/assets"));
}

// A host sends 404.html for a missing address at any depth: below a path of
// the host its assets must carry that path, with the front end's own policy.
TEST(PublishNotFound, ThePageNamesItsAssetsBelowTheSitePath)
{
    // The page names its assets from the root of the host, with a leading slash, so that they are
    // found from any depth.
    front_end_fixture front_end;
    write_file(front_end.web / "404.html", "<link rel=\"stylesheet\" href=\"/assets/style.css\">\n"
                                           "<script type=\"module\" src=\"/assets/app.js\"></script>\n");
    // For the first address the page stays as it was. For the second the path "/a&b/notes" goes
    // before each asset, with the ampersand written as &amp; because it stands in an HTML
    // attribute, and the query after the question mark is dropped.
    for (const auto& [url, page] : std::vector<std::pair<std::string, std::string>>{
             {"https://host.example/", "<link rel=\"stylesheet\" href=\"/assets/style.css\">\n"
                                       "<script type=\"module\" src=\"/assets/app.js\"></script>\n"},
             {"https://host.example/a&b/notes/?from=feed", "<link rel=\"stylesheet\" href=\"/a&amp;b/notes/assets/style.css\">\n"
                                                          "<script type=\"module\" src=\"/a&amp;b/notes/assets/app.js\"></script>\n"},
         }) {
        testkit::temp_site site{url};
        site.post("_post/notes/first.md", "# first\n> 2024-01-02\n> tools\n\nBody.\n");
        const run_result run = publish(site.path());
        ASSERT_EQ(0, run.status) << run.err;
        EXPECT_EQ(page, read_file(site / "public/404.html")) << url;
        // No header rule may name the page, so it is not given a policy that differs from that of
        // the front end.
        EXPECT_EQ(std::string::npos, read_file(site / "public/_headers").find("/404.html")) << url;
    }
}

TEST_F(PublishTest, ASecondRunTouchesNothingAndARemovedPostGoes)
{
    ASSERT_EQ(0, publish(site.path()).status);
    const auto before = identities(out());
    const run_result again = publish(site.path());
    ASSERT_EQ(0, again.status) << again.err;
    // The leading space matters: without it "10 files written" would match as well.
    EXPECT_NE(std::string::npos, again.out.find(" 0 files written")) << again.out;
    EXPECT_EQ(before, identities(out()));

    // This is the post with a gzip copy, so both files in OUT have to go with it.
    fs::remove(site / "_post/notes/deep/second.md");
    const run_result removed = publish(site.path());
    ASSERT_EQ(0, removed.status) << removed.err;
    EXPECT_NE(std::string::npos, removed.out.find("2 posts")) << removed.out;
    EXPECT_FALSE(fs::exists(out() / "_post/notes/deep/second.md"));
    EXPECT_FALSE(fs::exists(out() / "_post/notes/deep/second.md.gz"));
    // The update rewrites the list without the post during the same run, and OUT must hold that
    // new list, not the one from before.
    EXPECT_EQ(read_file(site / "_post/mdfiles.xml"), read_file(out() / "_post/mdfiles.xml"));
    EXPECT_EQ(std::string::npos, read_file(out() / "feed.xml").find("second.md"));
    // A file of OUT that no source gives is removed too; the marker stays.
    write_file(out() / "stray.txt", "x\n");
    write_file(out() / "stray/deeper/file.md", "x\n");
    // The link points at a real file of the site. The sweep must remove the link and leave its
    // target alone.
    fs::create_symlink(site / "about.md", out() / "_post/stray-link.md");
    const run_result swept = publish(site.path());
    ASSERT_EQ(0, swept.status) << swept.err;
    // The three are stray.txt, file.md and the link. The two folders that held file.md go too but
    // are not counted.
    EXPECT_NE(std::string::npos, swept.out.find(" 3 removed")) << swept.out;
    EXPECT_FALSE(fs::exists(out() / "stray.txt"));
    EXPECT_FALSE(fs::exists(out() / "stray"));
    // exists() on a path follows links, so the link's own status is asked for.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "_post/stray-link.md")));
    EXPECT_TRUE(fs::exists(site / "about.md"));
    EXPECT_TRUE(fs::exists(out() / ".mdindex-publish"));
    EXPECT_TRUE(fs::exists(out() / "_search/manifest.json")); // the index keeps its own pieces
}

// Where nothing else changed, the few files no listed folder vouches for
// (the front end's, those at OUT's top) are looked up and copied on the
// run's own thread: a change to one alone is still published, gzip copy and all.
TEST_F(PublishTest, AFrontEndOrRootFileChangedAloneIsPublished)
{
    ASSERT_EQ(0, publish(site.path()).status);
    // `source` is where the change is made, `published` the path below OUT where it has to arrive,
    // `bytes` the whole new content.
    struct change {
        const char* what;
        fs::path source;
        std::string published; // its path in OUT
        std::string bytes;
    };
    const std::vector<change> changes = {
        {"a front end module, with a gzip copy", front_end.web / "assets/app.js", "assets/app.js",
         "export const changed = 1;\n" + std::string(3000, ' ') + "\n"},
        {"a front end library a folder further down", front_end.web / "assets/vendor/lib.min.js",
         "assets/vendor/lib.min.js", "export default 2;\n"},
        {"a file at the site root", site / "about.md", "about.md", "Hello again.\n"},
    };
    for (const change& c : changes) {
        write_file(c.source, c.bytes);
        const run_result run = publish(site.path());
        ASSERT_EQ(0, run.status) << c.what << ": " << run.err;
        EXPECT_EQ(c.bytes, read_file(out() / c.published)) << c.what;
        // The same limit of 1,024 bytes as for a full run: the changed module is above it, the
        // library and about.md are below.
        if (c.bytes.size() >= 1024)
            EXPECT_EQ(c.bytes, gunzip(read_file(out() / (c.published + ".gz")))) << c.what;
        // The run that published the change must also have recorded it, or the next run would copy
        // the file again.
        const auto before = identities(out());
        ASSERT_EQ(0, publish(site.path()).status) << c.what;
        EXPECT_EQ(before, identities(out())) << c.what;
    }
}

// Every entry below `root` and `root` itself ("."): its kind, inode, size,
// modification time and, for a file, its bytes.
std::map<std::string, std::string> full_listing(const fs::path& root)
{
    std::map<std::string, std::string> listing;
    // An entry whose status cannot be read is left out of the listing, and so shows as a
    // difference when the other listing has it.
    const auto add = [&](const fs::path& path, const std::string& name) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0)
            return;
        // Mode, inode, size and time go into one line of text, so two listings can be compared as
        // plain strings. For a folder the time matters most: it moves when an entry directly in it
        // comes or goes.
        std::string line = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
                           std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                           std::to_string(info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode))
            line += " " + read_file(path);
        listing[name] = line;
    };
    // The iterator does not visit the folder it starts from, so `root` is added by hand. Its own
    // time tells whether something was put directly into OUT, even if it was removed again.
    add(root, ".");
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        add(it->path(), it->path().lexically_relative(root).generic_string());
    return listing;
}

// The entries whose kind, inode, size, time or bytes differ, or that only one listing has.
std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after)
{
    std::vector<std::string> changed;
    // The first pass finds entries that are gone or differ, the second those that are new.
    // Together they name each changed entry once.
    for (const auto& [name, line] : before)
        if (!after.count(name) || after.at(name) != line)
            changed.push_back(name);
    for (const auto& [name, line] : after)
        if (!before.count(name))
            changed.push_back(name);
    return changed;
}

// Below this size a write fails (EFBIG), in the child only.
void limit_file_size()
{
    // Soft and hard limit are both 2,048 bytes. A hard limit cannot in general be raised again, so
    // it is set in the child and never in the test process. The second.md with 3,000 y's is the
    // file that runs into it.
    const struct rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(PublishTest, AFailedRunLeavesOutAsItWasAndTheNextRunCompletes)
{
    ASSERT_EQ(0, publish(site.path()).status);
    // Changes of every kind: bytes of a post, a post in a new folder, a post
    // that outgrows the size limit, a root file gone, a file for a folder.
    site.post("_post/notes/first.md", "# first\n> 2024-01-02\n> c++, tools\n\nNew words.\n");
    site.post("_post/fresh/new.md", "# new\n> 2024-05-06\n> tools\n\nBrand new.\n");
    site.post("_post/notes/deep/second.md", "# second\n> 2024-02-03\n> tools\n\n" + std::string(3000, 'y') + "\n");
    // The root's about.md becomes a folder of the same name, so a file in OUT has to give way to a
    // folder.
    fs::remove(site / "about.md");
    write_file(site / "about.md/inside.txt", "a folder now\n");
    // The update runs on its own here and the runs below pass --no-update. Each failing run then
    // starts from the same site, and what fails is the publishing itself.
    ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"update"}).status);
    const auto before = full_listing(out());

    // `setup` runs in the child before the program starts. A null `setup` stands for the other
    // kind of failure, where the loop moves the 404 page away; `undo` puts things back afterwards.
    struct failure {
        const char* what;
        void (*setup)();
        const char* reason;
        std::function<void()> undo;
    };
    const fs::path page = front_end.web / "404.html";
    const fs::path page_away = front_end.web / "404.html.away";
    const std::vector<failure> failures = {
        {"a file that cannot be written", limit_file_size, "could not be written", [] {}},
        {"a page the front end lacks, after the copies", nullptr, "404.html",
         [&] { fs::rename(page_away, page); }},
    };
    for (const failure& f : failures) {
        if (f.setup == nullptr)
            fs::rename(page, page_away);
        const run_result run = testkit::run_program(MDINDEX_PUBLISH_BINARY, site.path(), {"--no-update"}, f.setup);
        // The page has to be back before the next round and before the good run at the end, so it
        // is restored right after the program returns.
        f.undo();
        EXPECT_EQ(2, run.status) << f.what << ": " << run.err;
        EXPECT_NE(std::string::npos, run.err.find(f.reason)) << f.what << ": " << run.err;
        // Not one entry may differ, not even in inode or time, so a failed run cannot have
        // replaced a file with an equal copy or left a staging folder.
        EXPECT_EQ(std::vector<std::string>{}, changed_entries(before, full_listing(out()))) << f.what;
    }

    // A staging folder a killed run left is cleared, and the run completes.
    write_file(out() / ".mdindex-staging/e0/feed.xml", "left\n");
    // Besides the leftover staging folder, this run still has all the changes made above to
    // publish, since the failed ones published none of them.
    const run_result good = publish(site.path(), {"--no-update"});
    ASSERT_EQ(0, good.status) << good.err;
    EXPECT_FALSE(fs::exists(out() / ".mdindex-staging"));
    for (const char* path : {"_post/notes/first.md", "_post/fresh/new.md", "_post/notes/deep/second.md",
                             "about.md/inside.txt", "_post/mdfiles.xml"})
        EXPECT_EQ(read_file(site / path), read_file(out() / path)) << path;
    EXPECT_EQ(read_file(site / "_post/notes/deep/second.md"), gunzip(read_file(out() / "_post/notes/deep/second.md.gz")));
    EXPECT_NE(std::string::npos, read_file(out() / "feed.xml").find("new.md"));
}

// The content hashes the search index lists `post` with, piece by piece.
std::string index_entries_of(const fs::path& index, const std::string& post)
{
    std::string entries;
    // A catalogue row has the path between two tabs, right after a hash of 16 characters. With the
    // first tab at position 20, the hash is characters 4 to 19. The piece's name goes into the
    // result too, so an entry that moves to another piece counts as changed.
    const std::string key = "\t" + post + "\t";
    for (const auto& [path, bytes] : testkit::snapshot(index)) {
        for (std::size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
            // A match closer to the start than 16 characters has no room for a hash and is passed
            // over; the subtraction would wrap below zero.
            if (at >= 16)
                entries += path + ":" + bytes.substr(at - 16, 16) + "\n";
        }
    }
    return entries;
}

// A later run trusts what the last one recorded only while nothing says
// otherwise: a source rewritten with its size and time put back, a copy
// removed from OUT by hand, a manifest that cannot be read.
TEST_F(PublishTest, ChangesTheManifestCannotVouchForAreSeen)
{
    ASSERT_EQ(0, publish(site.path()).status);
    const fs::path first = site / "_post/notes/first.md";
    const std::string old_bytes = read_file(first);
    std::string same_size = old_bytes;
    // Both texts have ten characters, so the file's size stays the same. The heading "# first" is
    // not hit, as "first" is followed there by a line break and not by " post".
    same_size.replace(same_size.find("first post"), 10, "FIRST POST");
    struct change {
        const char* what;
        std::function<void()> make;
        std::string expected; // OUT's first.md afterwards
        bool indexed_again;   // the search index has other entries for it afterwards
    };
    // The order of the rows matters, because they work on one site in turn. The second expects the
    // bytes that the first wrote, and the third puts the old ones back.
    const std::vector<change> changes = {
        {"a source rewritten, size and time as before",
         [&] {
             testkit::write_file(first, same_size);
             // Size and modification time now look as they did at the last publish. The change
             // time does not, as setting a file's times moves it to the present.
             set_time(first, 1700000000);
         },
         same_size, true},
        {"a copy removed from OUT", [&] { fs::remove(out() / "_post/notes/first.md"); }, same_size, false},
        {"a manifest that is cut short",
         [&] {
             // Half a manifest must not be trusted for the rows it still holds. The source is
             // changed back at the same time, with size and time kept, so a wrongly trusted row
             // would leave the old copy in OUT.
             const std::string manifest = read_file(out() / ".mdindex-publish-manifest");
             testkit::write_file(out() / ".mdindex-publish-manifest", manifest.substr(0, manifest.size() / 2));
             testkit::write_file(first, old_bytes);
             set_time(first, 1700000000);
         },
         old_bytes, true},
    };
    for (const change& c : changes) {
        // Taken before the change is made. A rewritten source must be indexed again, while a copy
        // missing from OUT needs copying but leaves the index as it was.
        const std::string indexed = index_entries_of(out() / "_search", "_post/notes/first.md");
        c.make();
        const run_result run = publish(site.path());
        ASSERT_EQ(0, run.status) << c.what << ": " << run.err;
        EXPECT_EQ(c.expected, read_file(out() / "_post/notes/first.md")) << c.what;
        EXPECT_EQ(c.indexed_again, indexed != index_entries_of(out() / "_search", "_post/notes/first.md")) << c.what;
        const auto before = identities(out());
        const run_result again = publish(site.path());
        ASSERT_EQ(0, again.status) << c.what << ": " << again.err;
        // With the space in front and the comma behind, nothing but a count of zero matches.
        EXPECT_NE(std::string::npos, again.out.find(" 0 files written, ")) << c.what << ": " << again.out;
        EXPECT_EQ(before, identities(out())) << c.what;
    }
}

// Once the site's folders are older than the listing's doubt about file
// times, a publish takes each file's status from its listing, made while the
// update runs: a source rewritten in place (its folder's times stay) and
// the lists the update rewrites beside the run are still published again.
TEST_F(PublishTest, StatusesTakenWhileTheUpdateRunsMissNoChange)
{
    ASSERT_EQ(0, publish(site.path()).status);
    // Files changed a moment ago are not taken at their times' word. The wait lets the site's
    // folders grow old enough that the shorter way through the listing is used at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const fs::path first = site / "_post/notes/first.md";
    std::string retitled = read_file(first);
    // Both replacements in this test keep the length. The title is a change that reaches the lists
    // as well, while "About" with a capital occurs in the body of about.md alone.
    retitled.replace(retitled.find("# first"), 7, "# FIRST");
    const std::string about_before = read_file(site / "_post/about.md");
    std::string about = about_before;
    about.replace(about.find("About"), 5, "ABOUT");
    struct change {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<change> changes = {
        {"nothing", [] {}},
        {"a title, so the lists change", [&] { testkit::write_file(first, retitled); }},
        {"a body, size and time put back", [&] {
             testkit::write_file(site / "_post/about.md", about);
             set_time(site / "_post/about.md", 1700002000);
         }},
    };
    for (const change& c : changes) {
        c.make();
        const run_result run = publish(site.path());
        ASSERT_EQ(0, run.status) << c.what << ": " << run.err;
        // The whole post folder is compared, generated lists included, since those are written
        // while the run is already listing files. Links and names with a leading dot are passed
        // over.
        for (fs::recursive_directory_iterator it(site / "_post"), end; it != end; ++it) {
            if (!fs::is_regular_file(it->symlink_status()) || it->path().filename().string()[0] == '.')
                continue;
            const std::string relative = it->path().lexically_relative(site.path()).generic_string();
            EXPECT_EQ(read_file(it->path()), read_file(out() / relative)) << c.what << ": " << relative;
        }
    }
    // Shows that the last change really arrived, and that source and copy do not agree merely
    // because neither changed.
    EXPECT_NE(about_before, read_file(out() / "_post/about.md"));
}

// After the listing, while the update runs beside it, _post/ changes its
// times with the update's lock file on every run: the lock's coming and going
// alone leaves the listing current, any other entry that comes, goes or takes
// another's place among _post/'s own does not, with the lock or without.
TEST(PublishListing, ThePostFolderIsCurrentAfterTheLockAloneCameAndWent)
{
    // `current` is the answer expected of is_listing_current. `statuses_doubted` says whether the
    // names still hold but the files behind them must be looked at again; it is checked for
    // current listings alone.
    struct change {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool current;
        bool statuses_doubted;
    };
    const auto lock_comes_and_goes = [](const fs::path& posts) {
        testkit::write_file(posts / ".mdindex.lock", "");
        fs::remove(posts / ".mdindex.lock");
    };
    // Afterwards _post/ holds the same names as before, a.md and b.md, but b.md is another file.
    // The listing therefore stays current with its statuses in doubt, whereas an added or removed
    // post changes the set of names and makes it stale.
    const auto renamed_over = [](const fs::path& posts) {
        testkit::write_file(posts / "b.md.new", "# b again\n> 2024-01-03\n> t\n\nNew body.\n");
        fs::rename(posts / "b.md.new", posts / "b.md");
    };
    const std::vector<change> changes = {
        {"nothing", [](const fs::path&) {}, true, false},
        {"the lock came and went", lock_comes_and_goes, true, false},
        {"a post added", [](const fs::path& posts) { testkit::write_file(posts / "c.md", "# c\n"); }, false, false},
        {"a post removed", [](const fs::path& posts) { fs::remove(posts / "a.md"); }, false, false},
        {"a post renamed over another", renamed_over, true, true},
        {"the lock, and a post renamed over another",
         [&](const fs::path& posts) {
             lock_comes_and_goes(posts);
             renamed_over(posts);
         },
         true, true},
        {"the lock, and a post added",
         [&](const fs::path& posts) {
             lock_comes_and_goes(posts);
             testkit::write_file(posts / "c.md", "# c\n");
         },
         false, false},
    };
    const front_end_fixture front_end;
    for (const change& c : changes) {
        const testkit::temp_site site;
        site.post("_post/a.md", "# a\n> 2024-01-02\n> t\n\nBody.\n");
        site.post("_post/b.md", "# b\n> 2024-01-03\n> t\n\nBody.\n");
        // The listing works on open folders, one each for the site root, _post/ and the front end.
        // O_DIRECTORY makes the open fail for anything that is not a folder.
        source_folders sources;
        sources.root.reset(::open(site.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        sources.posts.reset(::open((site / "_post").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        sources.front_end.reset(::open(front_end.web.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(sources.root && sources.posts && sources.front_end);
        // The listing comes before the change, because it also starts the watch on _post/ that
        // later tells the lock from other entries. A watch started afterwards would have missed
        // the change.
        site_listing listing = list_site_files(sources, folder_identity{}, 2);
        ASSERT_TRUE(listing.posts_entry_changes) << "_post/ could not be watched";
        c.make(site / "_post");
        EXPECT_EQ(c.current, is_listing_current(listing, sources)) << c.what;
        // A stale listing has no statuses worth checking.
        if (!c.current)
            continue;
        // The post folder itself is the entry with the origin `posts` and an empty path; folders
        // below it have a path.
        const auto top = std::find_if(listing.folders.begin(), listing.folders.end(), [](const listed_folder& f) {
            return f.origin == file_origin::posts && f.path.empty();
        });
        ASSERT_NE(listing.folders.end(), top) << c.what;
        EXPECT_EQ(c.statuses_doubted, top->statuses_doubted) << c.what;
        struct stat now;
        ASSERT_EQ(0, ::stat((site / "_post").c_str(), &now));
        // The lock's coming and going moved the folder's times after it was listed. The listing
        // must hold the status as it is now, or the next run would find the recorded one out of
        // date.
        EXPECT_EQ(status_of(now), top->status) << c.what << ": the status the manifest is to record";
    }
}

// Every regular file below `folder` of the site whose path has no hidden
// component, against its copy in OUT.
void expect_published_alike(const fs::path& site, const fs::path& out, const std::string& folder, const char* what)
{
    for (fs::recursive_directory_iterator it(site / folder), end; it != end; ++it) {
        const std::string relative = it->path().lexically_relative(site).generic_string();
        // `relative` starts with the folder's own name, so a hidden component has a slash before
        // its dot wherever it stands. A hidden folder is not entered, which keeps its files out of
        // the comparison as well.
        if (relative.find("/.") != std::string::npos) {
            if (fs::is_directory(it->symlink_status()))
                it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(it->symlink_status()))
            EXPECT_EQ(read_file(it->path()), read_file(out / relative)) << what << ": " << relative;
    }
}

// Publishes the site so that the manifest's records of its folders vouch
// for them: the first run's update writes into every folder, and a record
// vouches only for a folder that changed well before the run that wrote it,
// the next run that writes anything (here for a post of its own folder).
void record_folders_as_they_stay(const testkit::temp_site& site,
                                 const std::function<run_result(const fs::path&, std::vector<std::string>)>& run)
{
    // The first run creates the lists and so touches the folders. After the wait their times are
    // old enough to be believed, and the new post makes the second run write, which is when the
    // records are made. Without that post there would be nothing to write.
    ASSERT_EQ(0, run(site.path(), {}).status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    site.post("_post/recorded/r.md", "# r\n> 2024-07-08\n> x\n\nbody\n");
    ASSERT_EQ(0, run(site.path(), {}).status);
}

// Once the site's folders are older than the listing's doubt about file
// times, a folder whose status is as the last publish recorded it is not
// read again: the manifest's record of it stands for its listing. Each
// change below is made in a folder of its own, all the others untouched, and
// is still found.
TEST_F(PublishTest, AChangeInOneFolderAmongUntouchedOnesIsPublished)
{
    const std::string post = "# p\n> 2024-07-07\n> x\n\nbody\n";
    // One folder for each change, so that a single folder differs from its record while the rest
    // can be taken from theirs.
    for (const char* path : {"_post/added/a.md", "_post/removed/a.md", "_post/removed/gone.md", "_post/renamed/old.md",
                             "_post/replaced/x.md", "_post/linked/a.md", "_post/hidden/a.md", "_post/untouched/u.md"})
        site.post(path, post);
    write_file(site / "files/doc.txt", "doc\n");
    // An ASSERT in a helper leaves the helper alone. The wrapper stops this test too when the
    // preparation failed.
    ASSERT_NO_FATAL_FAILURE(record_folders_as_they_stay(site, publish));

    struct change {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> present; // in OUT afterwards
        std::vector<std::string> absent;
        std::string warned; // the one warning the run gives, if any
    };
    // Four letters for four: size and, further down, time are made equal, so the renamed file
    // differs in its inode and bytes alone.
    std::string same_size = post;
    same_size.replace(same_size.find("body"), 4, "BODY");
    // The posts' own walk, which a hidden post calls for, leaves no records: that case comes last.
    const std::vector<change> changes = {
        {"a post added", [&] { site.post("_post/added/b.md", post); }, {"_post/added/a.md", "_post/added/b.md"}, {}, ""},
        {"a post removed", [&] { fs::remove(site / "_post/removed/gone.md"); }, {"_post/removed/a.md"},
         {"_post/removed/gone.md", "_post/removed/gone.md.gz"}, ""},
        {"a post renamed", [&] { fs::rename(site / "_post/renamed/old.md", site / "_post/renamed/new.md"); },
         {"_post/renamed/new.md"}, {"_post/renamed/old.md"}, ""},
        {"a post renamed over by one of its size and time",
         [&] {
             // Old and new file get the same time before the rename, so neither size nor
             // modification time can give the change away.
             testkit::write_file(site / "_post/replaced/x.md.new", same_size);
             set_time(site / "_post/replaced/x.md.new", 1700000000);
             set_time(site / "_post/replaced/x.md", 1700000000);
             fs::rename(site / "_post/replaced/x.md.new", site / "_post/replaced/x.md");
         },
         {"_post/replaced/x.md"}, {"_post/replaced/x.md.new"}, ""},
        {"a link added", [&] { fs::create_symlink(site / "about.md", site / "_post/linked/link.txt"); },
         {"_post/linked/a.md"}, {"_post/linked/link.txt"}, "_post/linked/link.txt: warning: "},
        {"the link removed", [&] { fs::remove(site / "_post/linked/link.txt"); }, {"_post/linked/a.md"},
         {"_post/linked/link.txt"}, ""},
        {"a file added below the root", [&] { write_file(site / "files/new.txt", "new\n"); },
         {"files/doc.txt", "files/new.txt"}, {}, ""},
        {"a hidden post added", [&] { site.post("_post/hidden/.late.md", post); },
         {"_post/hidden/a.md", "_post/hidden/.late.md"}, {}, ""},
    };
    // The changes add up on one site. The row that removes the link needs the one before it, which
    // put it there.
    for (const change& c : changes) {
        c.make();
        const run_result run = publish(site.path());
        ASSERT_EQ(0, run.status) << c.what << ": " << run.err;
        for (const std::string& path : c.present)
            EXPECT_EQ(read_file(site / path), read_file(out() / path)) << c.what << ": " << path;
        for (const std::string& path : c.absent)
            EXPECT_FALSE(fs::exists(fs::symlink_status(out() / path))) << c.what << ": " << path;
        // A row without a warning demands an empty error stream, so a warning that lingers after
        // its link is gone is caught as well.
        if (c.warned.empty()) {
            EXPECT_EQ("", run.err) << c.what;
        } else {
            const auto lines = testkit::lines_of(run.err);
            ASSERT_EQ(1u, lines.size()) << c.what << ": " << run.err;
            // rfind with position 0 looks at the start of the line alone, so a result of 0 means
            // that the line begins with this text.
            EXPECT_EQ(0u, lines[0].rfind("mdindex-publish: " + c.warned, 0)) << c.what << ": " << run.err;
        }
        expect_published_alike(site.path(), out(), "_post", c.what);
        expect_published_alike(site.path(), out(), "files", c.what);
        EXPECT_EQ(read_file(site / "_post/mdfiles.xml"), read_file(out() / "_post/mdfiles.xml")) << c.what;
        // Nothing changed since: the next run writes nothing and gives the same warnings.
        const auto before = identities(out());
        const run_result again = publish(site.path());
        ASSERT_EQ(0, again.status) << c.what << ": " << again.err;
        // A link that was not followed is warned of again although nothing changed, so the warning
        // cannot depend on the folder being read anew.
        EXPECT_EQ(run.err, again.err) << c.what;
        EXPECT_NE(std::string::npos, again.out.find(" 0 files written, ")) << c.what << ": " << again.out;
        EXPECT_EQ(before, identities(out())) << c.what;
    }
}

// The record of an untouched folder is what the next run takes instead of
// its listing: a link the record names (put there by hand) is warned of,
// until a change to the folder has it listed again.
TEST_F(PublishTest, AnUntouchedFolderIsTakenFromItsRecordUntilItChanges)
{
    site.post("_post/untouched/u.md", "# u\n> 2024-07-07\n> x\n\nbody\n");
    ASSERT_NO_FATAL_FAILURE(record_folders_as_they_stay(site, publish));
    // The test edits the manifest by hand to tell apart what a run took from the record and what
    // it read from the folder.
    const fs::path manifest = out() / ".mdindex-publish-manifest";
    std::string text = read_file(manifest);
    const std::string record_end = " _post/untouched/\n";
    const std::size_t record = text.find(record_end);
    ASSERT_NE(std::string::npos, record) << "no record of the folder";
    // Checks that the line found is itself a folder record, one that starts with "r ". If the line
    // break before it is at 99, the line starts at 100, "r " is found at 100, and 100 - 99 - 1
    // gives 0.
    ASSERT_EQ(0u, text.rfind("r ", text.rfind('\n', record) + 1) - text.rfind('\n', record) - 1);
    // The added line goes right below the folder's record and so belongs to it. It names a link
    // that does not exist on disk, so a warning about ghost.txt can come from the record alone.
    text.insert(record + record_end.size(), "x " + std::to_string(DT_LNK) + " 1 ghost.txt\n");
    testkit::write_file(manifest, text);

    const run_result recorded = publish(site.path());
    ASSERT_EQ(0, recorded.status) << recorded.err;
    EXPECT_NE(std::string::npos, recorded.err.find("mdindex-publish: _post/untouched/ghost.txt: warning: "))
        << recorded.err;
    // The file comes and goes between two runs. The folder holds what it held before, but its
    // times have moved, so it must be listed again and the ghost disappears.
    write_file(site / "_post/untouched/passing.txt", "x\n");
    fs::remove(site / "_post/untouched/passing.txt");
    const run_result listed = publish(site.path());
    ASSERT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ("", listed.err);
}

TEST_F(PublishTest, RefusedOutFoldersAreLeftExactlyAsTheyWere)
{
    testkit::temp_dir elsewhere;
    write_file(elsewhere / "foreign/keep.txt", "mine\n");
    fs::create_directories(site / "_post/notes/inside");
    // The link leads to the foreign folder, so following it would endanger the file there; the
    // snapshot of that folder would show it.
    fs::create_directory_symlink(elsewhere / "foreign", site / "link-out");
    struct refusal {
        const char* what;
        std::string out;
        const char* reason;
    };
    // Each row gives a folder for --out and a part of the message expected for it. They cover a
    // folder with files of others, the root and the folder above it, two places inside _post/, a
    // link, and a plain file.
    const std::vector<refusal> refusals = {
        {"a foreign folder", (elsewhere / "foreign").string(), "not empty"},
        {"the root itself", site.path().string(), "the site root itself"},
        {"a folder above the root", site.path().parent_path().string(), "holds the site root"},
        {"a folder in _post/", (site / "_post/notes/inside").string(), "inside _post/"},
        {"a new folder in _post/", (site / "_post/new").string(), "inside _post/"},
        {"a link", (site / "link-out").string(), "a symbolic link"},
        {"a file", (site / "about.md").string(), "not a folder"},
    };
    for (const refusal& r : refusals) {
        // Both trees are recorded before each run and compared after it, as a refusal must come
        // before anything is written.
        const auto root_before = testkit::snapshot(site.path());
        const auto foreign_before = testkit::snapshot(elsewhere.path());
        const run_result run = publish(site.path(), {"--out", r.out});
        EXPECT_EQ(2, run.status) << r.what;
        EXPECT_EQ("", run.out) << r.what;
        const auto lines = testkit::lines_of(run.err);
        ASSERT_EQ(1u, lines.size()) << r.what << ": " << run.err;
        EXPECT_EQ(0u, lines[0].rfind("mdindex-publish: " + r.out + ": ", 0)) << r.what << ": " << run.err;
        EXPECT_NE(std::string::npos, lines[0].find(r.reason)) << r.what << ": " << run.err;
        EXPECT_EQ(root_before, testkit::snapshot(site.path())) << r.what;
        EXPECT_EQ(foreign_before, testkit::snapshot(elsewhere.path())) << r.what;
    }
    // The refused folder must not have been created on the way to the refusal.
    EXPECT_FALSE(fs::exists(site / "_post/new"));
    EXPECT_FALSE(fs::exists(site / "_post/mdfiles.xml")) << "the update ran before a refusal";
}

TEST_F(PublishTest, AFrontEndWithoutItsLibraryIsRefused)
{
    // app.js imports this library, so a front end without it would be published broken.
    fs::remove(front_end.web / "assets/vendor/lib.min.js");
    const run_result run = publish(site.path());
    EXPECT_EQ(2, run.status);
    EXPECT_NE(std::string::npos, run.err.find("assets/vendor/lib.min.js: missing")) << run.err;
    EXPECT_EQ(1u, testkit::lines_of(run.err).size()) << run.err;
    // OUT does not exist either: the front end is checked before the folder is made.
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(PublishTest, ListedPostsBehindLinksAndHiddenNamesArePublishedOtherLinksNot)
{
    testkit::temp_dir outside;
    write_file(outside / "escape.md", "# escape\n> 2024-01-01\n> x\n\nsecret\n");
    write_file(outside / "secret.txt", "secret\n");
    // The file lies inside the site but outside _post/. A link to it may be followed, while the
    // three links below lead out of the site and may not.
    write_file(site / "drafts/linked.md", "# linked\n> 2024-05-05\n> x\n\nlinked body\n");
    fs::create_symlink(site / "drafts/linked.md", site / "_post/notes/linked.md");
    fs::create_symlink(outside / "escape.md", site / "_post/notes/escape.md");
    fs::create_symlink(outside / "secret.txt", site / "_post/notes/secret.txt");
    fs::create_directory_symlink(outside.path(), site / "_post/away");
    site.post("_post/.hidden.md", "# hidden\n> 2024-06-06\n> x\n\nhidden body\n");
    site.post("_post/.dir/inner.md", "# inner\n> 2024-06-07\n> x\n\ninner body\n");
    // A hidden folder is entered for the posts that the lists name, not for its other files, so
    // this picture must stay behind.
    write_file(site / "_post/.dir/image.png", "png");

    const run_result run = publish(site.path());
    ASSERT_EQ(0, run.status) << run.err;
    const fs::path copy = out() / "_post/notes/linked.md";
    // The copy is a file of its own, not a link back into the site.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    EXPECT_EQ(read_file(site / "drafts/linked.md"), read_file(copy));
    EXPECT_EQ(read_file(site / "_post/.hidden.md"), read_file(out() / "_post/.hidden.md"));
    EXPECT_EQ(read_file(site / "_post/.dir/inner.md"), read_file(out() / "_post/.dir/inner.md"));
    EXPECT_FALSE(fs::exists(out() / "_post/.dir/image.png"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "_post/notes/escape.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "_post/notes/secret.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "_post/away")));
    // Each link not followed is named once.
    const auto lines = testkit::lines_of(run.err);
    // One line for each link that leads out. linked.md and the hidden posts are published without
    // a word.
    EXPECT_EQ(3u, lines.size()) << run.err;
    for (const char* name : {"_post/notes/escape.md: warning: ", "_post/notes/secret.txt: warning: ",
                             "_post/away: warning: "}) {
        EXPECT_NE(std::string::npos, run.err.find(std::string("mdindex-publish: ") + name)) << run.err;
    }
    // Every post the published list names is there.
    const std::string list = read_file(out() / "_post/mdfiles.xml");
    // Walks through the list's items. `at` is the quote before ">_post/", so the path starts two
    // characters on and runs up to the closing tag.
    for (std::size_t at = list.find("\">_post/"); at != std::string::npos; at = list.find("\">_post/", at + 1)) {
        const std::string path = list.substr(at + 2, list.find("</item>", at) - at - 2);
        // The post behind the outward link may be named in the list, though it is not published.
        if (path != "_post/notes/escape.md")
            EXPECT_TRUE(fs::exists(out() / path)) << path;
    }
}

TEST_F(PublishTest, PostFolderThatIsALinkInsideTheRootIsPublished)
{
    // The real folder gets another name and _post becomes a relative link to it, which stays
    // inside the root.
    fs::rename(site / "_post", site / "content");
    fs::create_directory_symlink("content", site / "_post");
    const run_result run = publish(site.path());
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(read_file(site / "content/notes/first.md"), read_file(out() / "_post/notes/first.md"));
    // In OUT the folder is a real one, so the published site does not depend on the link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(out() / "_post")));
}

TEST_F(PublishTest, FeedIsValidAtomInListOrderAndEscapesHostileTitles)
{
    // The file name itself carries the characters that XML and addresses treat specially, and a
    // tab.
    const std::string hostile = "_post/notes/<b>&\"q\"\t.md";
    site.post(hostile, "# t\n> 2024-09-09\n> x\n\nbody <script>alert(1)</script> & more\n");
    set_time(site / hostile, 1700009000);
    // With these 25 there are 29 posts, more than the feed takes. Their times lie well before
    // those of the others, so the four posts with special roles are all among the newest 20.
    for (int i = 0; i < 25; ++i) {
        const std::string path = "_post/many/p" + std::to_string(i) + ".md";
        site.post(path, "# p\n> 2024-01-01\n> x\n\nbody " + std::to_string(i) + "\n");
        set_time(site / path, 1600000000 + i);
    }
    const run_result run = publish(site.path());
    ASSERT_EQ(0, run.status) << run.err;
    std::string report;
    EXPECT_TRUE(testkit::xmllint_accepts(out() / "feed.xml", {}, &report)) << report;
    const std::string feed = read_file(out() / "feed.xml");
    std::size_t entries = 0;
    for (std::size_t at = feed.find("<entry>"); at != std::string::npos; at = feed.find("<entry>", at + 1))
        ++entries;
    EXPECT_EQ(20u, entries);
    // The newest first: the hostile post, then about.md.
    const std::size_t first = feed.find("<entry>");
    // The title comes from the file name without its ending, not from the "# t" in the post. The
    // tab is written as a character reference.
    EXPECT_NE(std::string::npos, feed.find("<title>&lt;b&gt;&amp;&quot;q&quot;&#9;</title>", first)) << feed;
    // In the address the same characters are percent-encoded from their byte values: %3C for the
    // less-than sign, %26 for the ampersand, %22 for the quote and %09 for the tab. The slashes
    // stay as they are.
    EXPECT_NE(std::string::npos,
              feed.find("href=\"https://blog.example/?post=_post/notes/%3Cb%3E%26%22q%22%09.md\"", first))
        << feed;
    EXPECT_NE(std::string::npos, feed.find("<summary type=\"text\">body &lt;script&gt;alert(1)&lt;/script&gt; &amp; more"))
        << feed;
    // 1700009000 is later than the 1700002000 of about.md, so the hostile post comes first.
    EXPECT_LT(feed.find("?post=_post/notes/%3Cb"), feed.find("?post=_post/about.md"));
    EXPECT_EQ(std::string::npos, feed.find("<script>"));
    EXPECT_NE(std::string::npos, feed.find("<updated>"));
}

TEST(PublishFeed, TimesCarryTheirOffset)
{
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // 1700000000 is 22:13:20 on 14 November in UTC. Five and a half hours more give 03:43:20 on
    // the next day, so the date has to change along with the time.
    EXPECT_EQ("2023-11-15T03:43:20+05:30", rfc3339_time({1700000000, 0}));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // UTC is written as a numeric offset too, not as Z.
    EXPECT_EQ("2023-11-14T22:13:20+00:00", rfc3339_time({1700000000, 0}));
    ::unsetenv("TZ");
    ::tzset();
}

TEST(PublishFeed, SummariesSkipTheHeaderFoldSpaceAndCutWholeCharacters)
{
    // `limit` counts bytes of the summary's text, without the ellipsis that marks a cut.
    struct row {
        const char* what;
        std::string post;
        std::size_t limit;
        std::string summary;
    };
    // The last row holds four bytes, as the accented letter takes two in UTF-8. A cut at three
    // would split it, so the cut moves back to "ab". In the first row the double space and the
    // line break each become one space.
    const std::vector<row> rows = {
        {"header skipped", "# t\n> d\n> tags\n\nBody  text\nnext\n", 100, "Body text next"},
        {"no header", "Just text\n", 100, "Just text"},
        {"cut", "# t\n> d\n> x\n\nabcdef", 3, "abc\u2026"},
        {"cut before a split character", "# t\n> d\n> x\n\nab\u00e9", 3, "ab\u2026"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.summary, post_summary(r.post, r.limit)) << r.what;
}

TEST_F(PublishTest, WarnsOfCheckoutTimesInAGitWorkTreeOnly)
{
    // All three posts get the same time, as after a fresh checkout, which sets file times to the
    // moment of writing.
    for (const char* post : {"_post/notes/first.md", "_post/notes/deep/second.md", "_post/about.md"})
        set_time(site / post, 1700000000);
    const run_result plain = publish(site.path());
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ("", plain.err);
    // An empty folder of this name is enough to make the site count as a work tree. The posts have
    // not changed since the silent run, so the warning comes from it alone.
    fs::create_directory(site / ".git");
    const run_result checkout = publish(site.path());
    ASSERT_EQ(0, checkout.status) << checkout.err;
    const auto lines = testkit::lines_of(checkout.err);
    ASSERT_EQ(1u, lines.size()) << checkout.err;
    EXPECT_EQ(0u, lines[0].rfind("mdindex-publish: .: warning: ", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("git restore-mtime")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("git-restore-mtime")) << lines[0];
    // Now the three times all differ, and the warning must go although .git is still there.
    set_time(site / "_post/about.md", 1700005000);
    set_time(site / "_post/notes/first.md", 1700006000);
    const run_result restored = publish(site.path());
    EXPECT_EQ("", restored.err);
}

TEST_F(PublishTest, NoUpdatePublishesTheIndexAsItIs)
{
    ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"update"}).status);
    const std::string list = read_file(site / "_post/mdfiles.xml");
    // Written after the update, so the list does not know this post. A run that updated in spite
    // of --no-update would change the list.
    site.post("_post/notes/later.md", "# later\n> 2024-01-01\n> x\n");
    const run_result run = publish(site.path(), {"--no-update", "--quiet"});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.out);
    EXPECT_EQ(list, read_file(site / "_post/mdfiles.xml"));
    // The published list equals the one from before the new post, so OUT got the index as it
    // stood.
    EXPECT_EQ(list, read_file(out() / "_post/mdfiles.xml"));
}

TEST(PublishOptions, HelpVersionAndUsageErrors)
{
    // An empty folder, not a site: --help and --version must answer without one.
    testkit::temp_dir here;
    const run_result help = publish(here.path(), {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("--no-update"));
    const run_result version = publish(here.path(), {"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("mdindex-publish " MDINDEX_VERSION "\n", version.out);
    const run_result unknown = publish(here.path(), {"--frobnicate"});
    EXPECT_EQ(2, unknown.status);
    EXPECT_EQ(1u, testkit::lines_of(unknown.err).size()) << unknown.err;
    // Without options the same folder is refused, as it has no config.xml.
    const run_result no_site = publish(here.path());
    EXPECT_EQ(2, no_site.status);
    EXPECT_EQ("mdindex-publish: .: not a site root (no config.xml)\n", no_site.err);
}

// A look-up that walks on from the last row found gives what a binary search
// of the whole manifest gives, for paths in any order, found or not.
TEST(PublishManifest, LookUpsFromTheLastRowFindWhatAWholeSearchFinds)
{
    // The rows are added in path order, which a binary search needs. The numbers run from 1000 to
    // 1297 in steps of 3, all with four digits, so their order as text is their order as numbers.
    publish_manifest manifest;
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> made;
        for (int i = 0; i < 300; i += 3)
            made.push_back("list-offsets/_post/_tag/t" + std::to_string(1000 + i) + ".xml.offsets");
        return made;
    }();
    for (const std::string& path : paths)
        manifest.files.push_back({path, {}, false, false, false});
    // Gives a path for any number, also for those between two rows: path_of(3) is in the manifest,
    // path_of(4) is not.
    const auto path_of = [](int i) { return "list-offsets/_post/_tag/t" + std::to_string(1000 + i) + ".xml.offsets"; };
    struct run {
        const char* what;
        std::vector<std::string> asked;
    };
    std::vector<run> runs = {
        {"ascending, every row", {}},
        {"ascending, with paths between the rows", {}},
        {"ascending, by strides of 1 to 40 rows", {}},
        {"descending", {}},
        {"far apart, then back to the start", {path_of(297), path_of(0), path_of(150), path_of(3)}},
        {"before the first row and after the last", {"a", path_of(0), "z", "list-offsets/", path_of(297)}},
        {"one path again", {path_of(30), path_of(30), path_of(30)}},
    };
    for (int i = 0; i < 300; i += 3)
        runs[0].asked.push_back(path_of(i));
    for (int i = 0; i < 300; ++i)
        runs[1].asked.push_back(path_of(i));
    // The step grows by one row each time, so the numbers asked are 0, 3, 9, 18, 30 and so on.
    // Each look-up has to walk further from the last row than the one before.
    for (int i = 0, stride = 1; i < 300; i += 3 * stride, stride = stride % 40 + 1)
        runs[2].asked.push_back(path_of(i));
    // Going down through all numbers, each row found lies before the last one, so a search that
    // only looked ahead would miss them.
    for (int i = 299; i >= 0; --i)
        runs[3].asked.push_back(path_of(i));
    for (const run& r : runs) {
        // `from` carries the place of the last row from one look-up to the next, and starts again
        // at the first row for each list of paths.
        std::size_t from = 0;
        std::size_t found = 0;
        for (const std::string& path : r.asked) {
            const manifest_file* whole = manifest.find_file(path);
            // The pointers are compared, so both searches must give the very same row, or both
            // none.
            EXPECT_EQ(whole, manifest.find_file_from(path, from)) << r.what << ": " << path;
            found += whole != nullptr ? 1 : 0;
        }
        // Guards against a list of paths that matches nothing, where two null pointers would agree
        // every time.
        EXPECT_GT(found, 0U) << r.what;
    }
}

TEST(PublishCheckout, SameSecondShare)
{
    // No times at all give a share of 0, not a division by zero. In the last row two of four times
    // fall in the same second, which gives 0.5.
    EXPECT_DOUBLE_EQ(0.0, largest_same_second_share({}));
    EXPECT_DOUBLE_EQ(1.0, largest_same_second_share({5, 5, 5}));
    EXPECT_DOUBLE_EQ(0.5, largest_same_second_share({1, 2, 2, 3}));
}

} // namespace
