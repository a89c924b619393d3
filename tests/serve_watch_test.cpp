// Watching end to end: a change to the posts runs one update, whose index
// files are what `mdindex update` writes, and one event on /events; the
// update's own output and hidden or foreign files start nothing; a write
// storm still gets updates; a failing update leaves the server running and a
// fixed site recovers; after random changes, settled, the index is what a
// fresh update of a copy writes.
#include "http_client.hpp"
#include "robustness.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

namespace fs = boost::filesystem;
using testkit::http_connection;
using testkit::http_get;
using testkit::server_process;

// How soon after a change its event must arrive; how long to watch for a second one.
constexpr double event_deadline = 2.0;
constexpr double quiet_after = 0.8;

// An open /events stream whose blocks are read one at a time.
class event_stream {
public:
    explicit event_stream(unsigned short port) : connection_(port)
    {
        connection_.send_request("GET", "/events");
        EXPECT_TRUE(connection_.read_until(": connected\n\n", 10)) << connection_.received();
        const std::size_t head_end = connection_.received().find("\r\n\r\n");
        head_ = connection_.received().substr(0, head_end);
        connection_.received().erase(0, connection_.received().find(": connected\n\n") + 13);
    }
    const std::string& head() const { return head_; }

    // The data line of the next update event within `seconds`, pings skipped.
    std::optional<std::string> next_update(double seconds) { return next_event("update", seconds); }

    // The data line of the next event named `name` within `seconds`, others skipped.
    std::optional<std::string> next_event(const std::string& name, double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
        for (;;) {
            const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !connection_.read_until("\n\n", left))
                return std::nullopt;
            std::string& text = connection_.received();
            const std::size_t end = text.find("\n\n");
            const std::string block = text.substr(0, end);
            text.erase(0, end + 2);
            const std::string marker = "event: " + name + "\ndata: ";
            if (block.rfind(marker, 0) == 0)
                return block.substr(marker.size());
        }
    }

private:
    http_connection connection_;
    std::string head_;
};

std::string status_data(int status)
{
    return "{\"status\": " + std::to_string(status) + "}";
}

std::string post_text(const std::string& tags)
{
    return "# title\n> 2024-03-04\n> " + tags + "\nbody\n";
}

// A site whose index files are up to date before the server starts.
struct indexed_site : testkit::temp_site {
    indexed_site()
    {
        post("_post/notes/a.md", post_text("linux, notes"));
        post("_post/notes/b.md", post_text("linux, tools"));
        EXPECT_EQ(1, testkit::run_mdindex(path(), {"update"}).status);
    }
    std::string file(const std::string& relative) const
    {
        return fs::exists(path() / relative) ? testkit::read_file(path() / relative) : std::string();
    }
};

// The server swaps a list of every post with the file it replaces and removes the old one,
// under its temporary name, just after the update's event: a look at the tree waits for that
// (a file removed under a directory iterator makes it throw).
bool old_lists_removed(const fs::path& root)
{
    try {
        return testkit::temporary_files_below(root).empty();
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

void wait_for_old_lists_removed(const fs::path& root)
{
    for (int round = 0; round < 500 && !old_lists_removed(root); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The server's update left nothing for a fresh update to change.
void expect_index_up_to_date(const indexed_site& site, const char* what)
{
    wait_for_old_lists_removed(site.path());
    const auto written = testkit::snapshot(site.path());
    EXPECT_EQ(1, testkit::run_mdindex(site.path(), {"update"}).status) << what;
    const auto fresh = testkit::snapshot(site.path());
    std::string differing;
    for (const auto& [name, bytes] : fresh) {
        const auto found = written.find(name);
        if (found == written.end() || found->second != bytes)
            differing += " " + name;
    }
    for (const auto& [name, bytes] : written) {
        if (fresh.count(name) == 0)
            differing += " " + name + " (gone)";
    }
    EXPECT_EQ("", differing) << what << ": the index files were not up to date";
}

TEST(Watching, EachEditAdditionAndRemovalUpdatesTheIndexAndSendsOneEvent)
{
    indexed_site site;
    server_process server(site.path());
    event_stream events(server.port());
    EXPECT_NE(std::string::npos, events.head().find("Content-Type: text/event-stream")) << events.head();
    EXPECT_NE(std::string::npos, events.head().find("Cache-Control: no-cache")) << events.head();

    struct step {
        const char* what;
        std::function<void()> change;
        std::function<bool()> shows;
    };
    const step steps[] = {
        {"edit a post's tags", [&] { site.post("_post/notes/a.md", post_text("kernel, notes")); },
         [&] { return site.file("_post/_tag/kernel.xml").find("_post/notes/a.md") != std::string::npos; }},
        {"cut a post's tags short in place, never closing it",
         [&] {
             const std::string kept = "# title\n> 2024-03-04\n> kernel";
             ASSERT_EQ(0, ::truncate((site / "_post/notes/a.md").c_str(), off_t(kept.size())));
         },
         [&] { return site.file("_post/mdfiles.xml").find("tags=\"kernel\">_post/notes/a.md") != std::string::npos; }},
        {"add a post in a new folder", [&] { site.post("_post/recipes/bread.md", post_text("baking")); },
         [&] { return site.file("_post/mdfiles.xml").find("_post/recipes/bread.md") != std::string::npos; }},
        {"add a post in the folder made after the start",
         [&] { site.post("_post/recipes/cake.md", post_text("baking")); },
         [&] { return site.file("_post/recipes/mdfiles.xml").find("_post/recipes/cake.md") != std::string::npos; }},
        {"remove a post", [&] { fs::remove(site / "_post/notes/b.md"); },
         [&] { return site.file("_post/mdfiles.xml").find("_post/notes/b.md") == std::string::npos; }},
        {"rename a post", [&] { fs::rename(site / "_post/notes/a.md", site / "_post/notes/c.md"); },
         [&] { return site.file("_post/notes/mdfiles.xml").find("_post/notes/c.md") != std::string::npos; }},
    };
    for (const step& s : steps) {
        s.change();
        EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(event_deadline)) << s.what;
        EXPECT_EQ(std::nullopt, events.next_update(quiet_after)) << s.what << ": a second event";
        EXPECT_TRUE(s.shows()) << s.what;
        expect_index_up_to_date(site, s.what);
    }
    EXPECT_EQ(0, server.stop());
}

// A post rewritten every 50 ms never leaves the 200 ms quiet time: the
// longest wait of one second still lets updates through during the storm.
TEST(Watching, AWriteStormStillGetsAnUpdateEverySecond)
{
    indexed_site site;
    server_process server(site.path());
    event_stream events(server.port());
    constexpr int writes = 60; // three seconds
    int events_seen = 0;
    std::string tags_at_last_event;
    for (int i = 0; i < writes; ++i) {
        site.post("_post/notes/a.md", post_text("storm" + std::to_string(i)));
        if (events.next_update(0.05))
            ++events_seen;
    }
    EXPECT_GE(events_seen, 2) << "updates during a three-second storm of writes";
    // Once the storm is over, the last write is indexed.
    const std::string last_tag = "storm" + std::to_string(writes - 1);
    for (int wait = 0; wait < 20 && site.file("_post/tag.xml").find(last_tag) == std::string::npos; ++wait)
        events.next_update(0.1);
    EXPECT_NE(std::string::npos, site.file("_post/tag.xml").find(last_tag));
    EXPECT_EQ(0, server.stop());
}

// _post may be a link to the posts, as for mdindex: the server serves and
// the watcher watches through that one link.
TEST(Watching, APostFolderThatIsALinkIsServedAndWatched)
{
    testkit::temp_site site;
    testkit::temp_dir elsewhere;
    fs::create_directories(elsewhere / "posts/notes");
    testkit::write_file(elsewhere / "posts/notes/a.md", post_text("linux"));
    fs::create_symlink(elsewhere / "posts", site / "_post");
    ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"update"}).status);
    server_process server(site.path());
    event_stream events(server.port());
    EXPECT_EQ(post_text("linux"), http_get(server.port(), "/_post/notes/a.md").body);
    EXPECT_EQ(200, http_get(server.port(), "/_post/mdfiles.xml").status);

    testkit::write_file(elsewhere / "posts/notes/b.md", post_text("kernel"));
    EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(event_deadline));
    EXPECT_NE(std::string::npos, testkit::read_file(site / "_post/_tag/kernel.xml").find("_post/notes/b.md"));
    EXPECT_EQ(post_text("kernel"), http_get(server.port(), "/_post/notes/b.md").body);
    EXPECT_EQ(0, server.stop());
}

// The server's updates write in folders they opened in earlier runs; one
// renamed since, with another made under its old name, is not written in.
TEST(Watching, AClassFolderRenamedAndAnotherMadeUnderItsNameGetsItsOwnList)
{
    indexed_site site;
    server_process server(site.path());
    event_stream events(server.port());
    const auto settle = [&events](const char* what) {
        EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(event_deadline)) << what;
        while (events.next_update(quiet_after)) {
        }
    };
    for (int round = 0; round < 3; ++round) {
        const std::string name = "_post/moved" + std::to_string(round);
        site.post("_post/notes/c.md", post_text("linux, round " + std::to_string(round)));
        settle("an edit in notes");
        fs::rename(site / "_post/notes", site / name);
        site.post("_post/notes/d.md", post_text("x"));
        settle("notes renamed, a new notes made");
        expect_index_up_to_date(site, name.c_str());
        EXPECT_NE(std::string::npos, site.file("_post/notes/mdfiles.xml").find("_post/notes/d.md")) << name;
        EXPECT_EQ(std::string::npos, site.file(name + "/mdfiles.xml").find("_post/notes/d.md")) << name;
    }
    EXPECT_EQ(0, server.stop());
}

TEST(Watching, TheUpdatesOwnOutputAndForeignFilesStartNoUpdate)
{
    indexed_site site;
    server_process server(site.path());
    event_stream events(server.port());
    testkit::write_file(site / "_post/mdfiles.xml", site.file("_post/mdfiles.xml"));
    testkit::write_file(site / "_post/_tag/new.xml", "<data/>");
    testkit::write_file(site / "_post/.mdindex-1-1.tmp", "temporary");
    testkit::write_file(site / "_post/notes/.draft.md", "hidden");
    testkit::write_file(site / "_post/notes/image.png", "png");
    testkit::write_file(site / "sitemap.xml", "<urlset/>");
    testkit::write_file(site / "search.xml", "<data/>");
    fs::create_directories(site / "_post/.hidden-folder");
    EXPECT_EQ(std::nullopt, events.next_update(quiet_after + 0.5));
    // A post change still gets through, so the stream was listening.
    site.post("_post/notes/d.md", post_text("x"));
    EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(event_deadline));
}

TEST(Watching, AFailingUpdateLeavesTheServerRunningAndAFixedSiteRecovers)
{
    indexed_site site;
    const std::string config = site.file("config.xml");
    server_process server(site.path());
    event_stream events(server.port());

    testkit::write_file(site / "config.xml", "<config><url>");
    EXPECT_EQ(std::optional<std::string>(status_data(2)), events.next_update(event_deadline));
    site.post("_post/notes/while-broken.md", post_text("x"));
    EXPECT_EQ(std::optional<std::string>(status_data(2)), events.next_update(event_deadline));
    EXPECT_EQ(std::string::npos, site.file("_post/mdfiles.xml").find("while-broken"));
    EXPECT_EQ(200, testkit::http_get(server.port(), "/_post/mdfiles.xml").status);

    testkit::write_file(site / "config.xml", config);
    EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(event_deadline));
    EXPECT_NE(std::string::npos, site.file("_post/mdfiles.xml").find("_post/notes/while-broken.md"));
    expect_index_up_to_date(site, "after the fix");

    EXPECT_EQ(0, server.stop());
    const std::string errors = server.errors();
    EXPECT_NE(std::string::npos, errors.find("mdindex-serve: update stopped: config.xml: line ")) << errors;
    EXPECT_NE(std::string::npos, errors.find("mdindex-serve: updated: 3 posts in ")) << errors;
}

std::string change_data(const std::string& address)
{
    return "{\"path\": \"" + address + "\"}";
}

// A front end of its own, so that the test can change its files.
struct front_end_folder : testkit::temp_dir {
    front_end_folder()
    {
        fs::create_directories(path() / "assets");
        fs::create_directories(path() / "tests");
        testkit::write_file(path() / "index.html", "<!doctype html><title>t</title>");
        testkit::write_file(path() / "assets/app.js", "// app\n");
        testkit::write_file(path() / "tests/page.test.mjs", "// not served\n");
    }
    std::string env() const { return "MDINDEX_WEB_DIR=" + path().string(); }
};

TEST(Watching, ServedFilesThatNeedNoUpdateAreToldByTheirAddress)
{
    indexed_site site;
    fs::create_directories(site / "images");
    front_end_folder web;
    server_process server(site.path(), {}, {web.env()});
    event_stream events(server.port());
    struct step {
        const char* what;
        std::function<void()> change;
        std::string address;
    };
    const step steps[] = {
        {"about.md", [&] { testkit::write_file(site / "about.md", "# About\nnew\n"); }, "/about.md"},
        {"an image in a folder of the root", [&] { testkit::write_file(site / "images/a b.png", "png"); },
         "/images/a%20b.png"},
        {"an image beside the posts", [&] { testkit::write_file(site / "_post/notes/fig.svg", "<svg/>"); },
         "/_post/notes/fig.svg"},
        {"a folder made after the start", [&] { fs::create_directories(site / "media/2024"); }, "/media"},
        {"a file in the folders made after the start", [&] { testkit::write_file(site / "media/2024/clip.txt", "x"); },
         "/media/2024/clip.txt"},
        {"the front end's page", [&] { testkit::write_file(web / "index.html", "<!doctype html>"); }, "/index.html"},
        {"the front end's script", [&] { testkit::write_file(web / "assets/app.js", "// new\n"); },
         "/assets/app.js"},
    };
    for (const step& s : steps) {
        s.change();
        EXPECT_EQ(std::optional<std::string>(change_data(s.address)), events.next_event("change", event_deadline))
            << s.what;
        // One file, one event, however many calls wrote it (a folder's own may follow the folder).
        for (std::optional<std::string> more; (more = events.next_event("change", 0.3));)
            EXPECT_NE(change_data(s.address), *more) << s.what;
    }
    // None of them ran an update, and a file of the front end's folder it does not serve is not told.
    testkit::write_file(web / "tests/page.test.mjs", "// changed\n");
    testkit::write_file(site / ".hidden-note", "x");
    EXPECT_EQ(std::nullopt, events.next_update(quiet_after));
    EXPECT_EQ(std::nullopt, events.next_event("change", quiet_after));
    EXPECT_EQ(std::string::npos, server.errors().find("updated")) << server.errors();
    // config.xml needs an update, and gets one.
    testkit::write_file(site / "config.xml", site.file("config.xml") + " ");
    EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(event_deadline));
    EXPECT_EQ(0, server.stop());
}

// The server's lines on standard error once one says that an update ran, or
// what it said when `seconds` have passed first.
std::string errors_once_updated(const server_process& server, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (server.errors().find("updated: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server.errors();
}

TEST(StartUp, IndexesASiteWhoseIndexIsMissingOrOlderThanAPostOrTheConfig)
{
    enum class update { none, before_the_address, soon_after };
    struct row {
        const char* what;
        std::function<void(indexed_site&)> change; // made while no server runs
        update expected;
    };
    const auto later = [](const fs::path& file) {
        fs::last_write_time(file, fs::last_write_time(file) + 10);
    };
    const row rows[] = {
        {"up to date", [](indexed_site&) {}, update::none},
        {"never indexed", [](indexed_site& site) {
             for (const char* file : {"_post/mdfiles.xml", "_post/archive.xml", "_post/class.xml", "_post/tag.xml",
                                      "sitemap.xml"})
                 fs::remove(site / file);
             fs::remove_all(site / "_post/notes/mdfiles.xml");
         },
         update::before_the_address},
        {"the site map missing", [](indexed_site& site) { fs::remove(site / "sitemap.xml"); },
         update::before_the_address},
        {"a post edited", [&](indexed_site& site) {
             site.post("_post/notes/b.md", post_text("linux, edited"));
             later(site / "_post/notes/b.md");
         },
         update::soon_after},
        {"a post added in a new folder", [&](indexed_site& site) {
             site.post("_post/new/deep/c.md", post_text("x"));
             later(site / "_post/new/deep/c.md");
         },
         update::soon_after},
        {"config.xml edited", [&](indexed_site& site) { later(site / "config.xml"); }, update::soon_after},
        {"about.md edited", [&](indexed_site& site) {
             testkit::write_file(site / "about.md", "# About\n");
             later(site / "about.md");
         },
         update::none},
    };
    for (const row& r : rows) {
        indexed_site site;
        r.change(site);
        const std::string before = site.file("_post/mdfiles.xml");
        server_process server(site.path());
        // A missing index is made before the server announces itself, so the first page shows the posts.
        const std::string first_list = testkit::http_get(server.port(), "/_post/mdfiles.xml").body;
        const std::string errors = errors_once_updated(server, r.expected == update::none ? quiet_after : 10);
        EXPECT_EQ(0, server.stop()) << r.what;
        if (r.expected == update::none) {
            EXPECT_EQ("", errors) << r.what;
            EXPECT_EQ(before, first_list) << r.what;
            continue;
        }
        if (r.expected == update::before_the_address)
            EXPECT_EQ(site.file("_post/mdfiles.xml"), first_list) << r.what;
        const std::size_t posts = testkit::lines_of(site.file("_post/mdfiles.xml")).size() - 6; // head and foot
        EXPECT_EQ("mdindex-serve: updated: " + std::to_string(posts) + " posts in ",
                  errors.substr(0, errors.find(" in ") + 4)) << r.what << ": " << errors;
        EXPECT_EQ(1u, testkit::lines_of(errors).size()) << r.what << ": " << errors;
        expect_index_up_to_date(site, r.what);
    }
}

// The watches are set up while the start-up update runs: a post modified
// since it started (here: dated a minute ahead) asks for one more update.
TEST(StartUp, APostWrittenWhileTheStartUpUpdateRanGetsAnotherUpdate)
{
    indexed_site site;
    fs::remove(site / "_post/mdfiles.xml");
    fs::last_write_time(site / "_post/notes/a.md", std::time(nullptr) + 60);
    server_process server(site.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto updates = [&] {
        const std::string errors = server.errors();
        std::size_t count = 0;
        for (std::size_t at = errors.find("updated: "); at != std::string::npos; at = errors.find("updated: ", at + 1))
            ++count;
        return count;
    };
    while (updates() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(2u, updates()) << server.errors();
    EXPECT_EQ(0, server.stop());
}

TEST(StartUp, AStartUpUpdateThatStopsIsReportedAsAnErrorAndTheServerServes)
{
    indexed_site site;
    fs::remove(site / "_post/mdfiles.xml");
    testkit::write_file(site / "config.xml", "<config><title>no address</title></config>");
    server_process server(site.path());
    EXPECT_EQ(200, testkit::http_get(server.port(), "/_post/archive.xml").status);
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ("mdindex-serve: update stopped: config.xml: no <url> element inside <config>\n", server.errors());
}

TEST(Watching, NoWatchRunsNoUpdate)
{
    indexed_site site;
    server_process server(site.path(), {"--no-watch"});
    event_stream events(server.port());
    site.post("_post/notes/e.md", post_text("x"));
    EXPECT_EQ(std::nullopt, events.next_update(quiet_after + 0.5));
    EXPECT_EQ(std::string::npos, site.file("_post/mdfiles.xml").find("e.md"));
}

} // namespace

namespace {

// Runs the server in a user namespace of its own whose inotify watch limit
// is `limit`, so the limit is reached without touching the machine's.
std::vector<std::string> with_watch_limit(int limit)
{
    return {"unshare", "-Ur", "sh", "-c",
            "echo " + std::to_string(limit) + " > /proc/sys/user/max_inotify_watches && exec \"$@\"", "sh"};
}

TEST(Watching, AtTheWatchLimitItSaysSoOnceAndReScans)
{
    if (std::system("unshare -Ur sh -c 'echo 1 > /proc/sys/user/max_inotify_watches' 2>/dev/null") != 0)
        GTEST_SKIP() << "no user namespaces here to lower the inotify watch limit in";
    indexed_site site;
    site.post("_post/notes/linux/c.md", post_text("linux, x"));
    server_process server(site.path(), {}, {}, with_watch_limit(2));
    event_stream events(server.port());
    site.post("_post/notes/linux/c.md", post_text("kernel, x"));
    // A re-scan every two seconds, then the quiet time and the update.
    EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(2 + event_deadline + 1));
    EXPECT_NE(std::string::npos, site.file("_post/_tag/kernel.xml").find("_post/notes/linux/c.md"));
    fs::remove(site / "_post/notes/b.md");
    EXPECT_EQ(std::optional<std::string>(status_data(1)), events.next_update(2 + event_deadline + 1));
    expect_index_up_to_date(site, "after the re-scans");
    EXPECT_EQ(0, server.stop());
    const std::string errors = server.errors();
    const std::string line = "the inotify watch limit is reached; re-scanning every 2 seconds instead\n";
    EXPECT_EQ(errors.find(line), errors.rfind(line)) << errors;
    EXPECT_NE(std::string::npos, errors.find(": " + line)) << errors;
}

} // namespace

namespace {

// The site's posts and the folders below _post/ that are not the tag
// folder, as paths from the root, sorted.
struct site_tree {
    std::vector<std::string> posts;
    std::vector<std::string> folders;
};

site_tree tree_of(const fs::path& root)
{
    site_tree tree;
    for (fs::recursive_directory_iterator it(root / "_post"), end; it != end; ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (relative.rfind("_post/_tag", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_directory(it->symlink_status()))
            tree.folders.push_back(relative);
        else if (it->path().extension() == ".md")
            tree.posts.push_back(relative);
    }
    std::sort(tree.posts.begin(), tree.posts.end());
    std::sort(tree.folders.begin(), tree.folders.end());
    return tree;
}

// Whether a copy of a folder lists its entries in the original's order, as
// the walk meets them: on file systems that list by a hash of the names
// (ext4 with directory indexes) it does; elsewhere no copy can stand for
// the site.
bool copies_keep_listing_order(const fs::path& scratch)
{
    const fs::path original = scratch / "order", copy = scratch / "order-copy";
    fs::create_directories(original);
    for (int i = 0; i < 30; ++i)
        testkit::write_file(original / ("p" + std::to_string(i) + ".md"), "x");
    fs::remove(original / "p7.md");
    testkit::write_file(original / "p7.md", "x");
    const auto listing = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        return names;
    };
    fs::create_directories(copy);
    std::vector<std::string> names = listing(original);
    std::sort(names.rbegin(), names.rend());
    for (const std::string& name : names)
        testkit::write_file(copy / name, "x");
    return listing(original) == listing(copy);
}

std::string random_post(std::mt19937& random)
{
    static const char* const dates[] = {"> 2024-03-04\n", "> 2023-12-31\n", "> 2024-03-04\n", ""};
    static const char* const tags[] = {"linux", "notes", "baking", "kernel", "C++", "travel"};
    std::string tag_line;
    for (const char* tag : tags) {
        if (random() % 3 == 0)
            tag_line += (tag_line.empty() ? "" : ", ") + std::string(tag);
    }
    return "# title\n" + std::string(dates[random() % 4]) + "> " + tag_line + "\nbody " +
           std::to_string(random() % 1000) + "\n";
}

// An update running meanwhile may write a class list into the folder as it
// is emptied, and the folder is then not empty for its removal: try again.
void remove_folder_the_server_may_write_in(const fs::path& folder)
{
    for (int attempt = 1; attempt < 20; ++attempt) {
        boost::system::error_code error;
        fs::remove_all(folder, error);
        if (!error)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::remove_all(folder); // the last attempt throws what fails it
}

// One random change to the site: an edit (of the header, or of the body
// alone), an addition, a removal, a rename of a post or of a folder, a
// folder removed with its posts, a new config.xml, a list file written
// to by hand with a body edit, or a save as many editors make it (a new
// file renamed over the post).
std::string change_the_site(const testkit::temp_site& site, std::mt19937& random, int& names)
{
    static const char* const places[] = {"_post", "_post/notes", "_post/notes/linux", "_post/recipes",
                                         "_post/travel/asia"};
    const site_tree tree = tree_of(site.path());
    const auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const auto fresh_post = [&] {
        return std::string(places[random() % 5]) + "/p" + std::to_string(names++) + ".md";
    };
    const auto add_post = [&] {
        const std::string post = fresh_post();
        site.post(post, random_post(random));
        return "add " + post;
    };
    switch (random() % 12) {
    case 10:
    case 11:
        if (tree.posts.empty())
            return add_post();
        {
            const std::string post = pick(tree.posts);
            const fs::path saved = site / post;
            const fs::path temporary = saved.parent_path() / ("." + saved.filename().string() + ".swp");
            testkit::write_file(temporary, random() % 2 == 0 ? random_post(random)
                                                             : testkit::read_file(saved) + "saved\n");
            fs::rename(temporary, saved);
            return "save by rename of " + post;
        }
    case 9:
        // A list of every post written to by hand in place, which asks for
        // no update, then a body edit, which does.
        if (tree.posts.empty())
            return add_post();
        {
            const char* list = random() % 2 == 0 ? "_post/mdfiles.xml" : "_post/archive.xml";
            std::string bytes = testkit::read_file(site / list);
            if (const std::size_t title = bytes.find("title=\""); title != std::string::npos)
                bytes.insert(title + 7, "hand ");
            testkit::write_file(site / list, bytes);
            const std::string post = pick(tree.posts);
            testkit::write_file(site / post, testkit::read_file(site / post) + "more\n");
            return std::string("hand edit of ") + list + ", body edit " + post;
        }
    case 8:
        // A body edit: the header kept, only the post's time changes.
        if (tree.posts.empty())
            return add_post();
        {
            const std::string post = pick(tree.posts);
            testkit::write_file(site / post, testkit::read_file(site / post) + "more\n");
            return "body edit " + post;
        }
    case 0:
    case 1:
        if (tree.posts.empty())
            return add_post();
        {
            const std::string post = pick(tree.posts);
            site.post(post, random_post(random));
            return "edit " + post;
        }
    case 2:
        return add_post();
    case 3:
        if (tree.posts.empty())
            return add_post();
        {
            const std::string post = pick(tree.posts);
            fs::remove(site / post);
            return "remove " + post;
        }
    case 4:
        if (tree.posts.empty())
            return add_post();
        {
            const std::string from = pick(tree.posts), to = fresh_post();
            fs::create_directories((site / to).parent_path());
            fs::rename(site / from, site / to);
            return "rename " + from + " to " + to;
        }
    case 5:
        if (tree.folders.empty())
            return add_post();
        {
            const std::string from = pick(tree.folders);
            const std::string to = "_post/class" + std::to_string(names++);
            fs::rename(site / from, site / to);
            return "rename folder " + from + " to " + to;
        }
    case 6:
        if (!tree.folders.empty() && random() % 2 == 0) {
            const std::string folder = pick(tree.folders);
            remove_folder_the_server_may_write_in(site / folder);
            return "remove folder " + folder;
        }
        [[fallthrough]];
    default: {
        const std::string url = random() % 2 == 0 ? "https://site.example/" : "https://other.example/blog/";
        testkit::write_file(site / "config.xml", "<config><url>" + url + "</url><title>T" +
                                                     std::to_string(random() % 100) + "</title></config>\n");
        return "config.xml with " + url;
    }
    }
}

// What a fresh `mdindex update` of a copy of the site changes in it: the
// names of the files that differ, with the first difference of the first.
std::string difference_from_a_fresh_update(const fs::path& site, const fs::path& copy)
{
    wait_for_old_lists_removed(site);
    fs::remove_all(copy);
    if (std::system(("cp -a " + testkit::shell_quote(site.string()) + " " + testkit::shell_quote(copy.string()))
                        .c_str()) != 0)
        return "cannot copy the site";
    const auto served = testkit::snapshot(site);
    const testkit::run_result fresh = testkit::run_mdindex(copy, {"update"});
    if (fresh.status != 1)
        return "the fresh update ended with status " + std::to_string(fresh.status);
    const auto expected = testkit::snapshot(copy);
    std::string differences;
    for (const auto& [name, bytes] : expected) {
        const auto found = served.find(name);
        if (found == served.end())
            differences += name + " (missing)\n";
        else if (found->second != bytes)
            differences += name + ": " + testkit::first_difference(bytes, found->second) + "\n";
    }
    for (const auto& [name, bytes] : served) {
        if (expected.count(name) == 0)
            differences += name + " (not written by the fresh update)\n";
    }
    return differences;
}

TEST(Watching, AfterRandomChangesTheIndexIsWhatAFreshUpdateOfACopyWrites)
{
    testkit::temp_dir scratch;
    if (!copies_keep_listing_order(scratch.path()))
        GTEST_SKIP() << "a copy of a folder lists its entries in another order here, so no copy stands for the site";
    indexed_site site;
    server_process server(site.path());
    event_stream events(server.port());
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    int names = 0;
    constexpr int most_steps = 30;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int steps = 0;
    for (; steps < most_steps && std::chrono::steady_clock::now() < deadline; ++steps) {
        // One to three changes at once, as a save or a checkout makes them.
        std::string what;
        for (unsigned n = 1 + random() % 3; n > 0; --n)
            what += change_the_site(site, random, names) + "; ";
        SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(steps) + ": " + what);
        ASSERT_EQ(std::optional<std::string>(status_data(1)), events.next_update(2 * event_deadline));
        // The changes may fall into more than one run: the index is settled
        // once no run follows for a while.
        while (const auto more = events.next_update(quiet_after))
            ASSERT_EQ(status_data(1), *more);
        ASSERT_EQ("", difference_from_a_fresh_update(site.path(), scratch / "copy"));
    }
    EXPECT_GT(steps, 5) << "too few steps within the time";
    EXPECT_EQ(0, server.stop());
}

} // namespace
