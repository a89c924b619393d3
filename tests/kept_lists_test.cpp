// The kept runs of a process that keeps its catalogue leave some post lists
// unwritten: after each change below the index must still be what a fresh
// `mdindex update` makes of it, whether the list that changed holds a post
// read again or not, and whatever was done to the list files by hand.
#include "update/update_run.hpp"
#include "serve/tree_watcher.hpp"
#include "test_support.hpp"

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = boost::filesystem;

// Posts' update times: a minute apart, far from the clock, so that a
// change made here is the only one.
const std::time_t ties_time = 1714564800; // 2024-05-01, the update time g1 and g2 share

void set_update_time(const fs::path& post, std::time_t time)
{
    fs::last_write_time(post, time);
}

// A site in a temporary folder, the working folder while it lives, updated
// by kept runs in this process.
struct kept_site : testkit::temp_site {
    fs::path old_dir = fs::current_path();
    kept_update kept;
    work_pool pool{3};

    kept_site()
    {
        fs::current_path(path());
        // g1 and g2 share an update time and stand in the sub class
        // notes/deep alone; q, older, comes after them by date, so the
        // exchange sort turns the tie of g1 and g2 once for q (see ordering.cpp).
        write("_post/notes/deep/g1.md", "# g1\n> 2024-03-03\n> linux, kernel\n", ties_time);
        write("_post/notes/deep/g2.md", "# g2\n> 2024-03-02\n> linux\n", ties_time);
        write("_post/recipes/q.md", "# q\n> 2024-01-01\n> baking\n", ties_time - 60);
        write("_post/notes/a.md", "# a\n> 2024-02-01\n> linux, kernel\n", ties_time - 120);
        write("_post/travel/b.md", "# b\n> 2024-02-02\n> travel\n", ties_time - 180);
    }
    ~kept_site() { fs::current_path(old_dir); }

    void write(const std::string& relative, const std::string& bytes, std::time_t time) const
    {
        post(relative, bytes);
        set_update_time(path() / relative, time);
    }

    // A run as the server makes it, told of `changes`.
    int run(const post_changes& changes)
    {
        kept.forget(changes);
        prepare_site();
        return update_site(kept, pool).status;
    }

    // The runs before a change: the first writes every list, the second
    // finds each as it was left (a moment later, so the versions it records
    // are no longer fresh ones).
    void settle()
    {
        ASSERT_EQ(1, run({}));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(1, run({}));
    }
};

// What a fresh `mdindex update` changes in the site: the files that differ.
std::string what_a_fresh_update_changes(const fs::path& root)
{
    const auto before = testkit::snapshot(root);
    const testkit::run_result fresh = testkit::run_mdindex(root, {"update"});
    if (fresh.status != 1)
        return "the fresh update ended with status " + std::to_string(fresh.status) + ": " + fresh.err;
    std::string differences;
    for (const auto& [name, bytes] : testkit::snapshot(root)) {
        const auto found = before.find(name);
        if (found == before.end())
            differences += name + " (missing)\n";
        else if (found->second != bytes)
            differences += name + ": " + testkit::first_difference(bytes, found->second) + "\n";
    }
    return differences;
}

TEST(KeptLists, AfterEachChangeAKeptRunLeavesWhatAFreshUpdateWrites)
{
    struct row {
        const char* what;
        std::function<void(const kept_site&)> change;
        post_changes told;
        const char* changed_list; // a list whose bytes the change changes, if any
    };
    const auto edit_q = [](const kept_site& site) {
        site.write("_post/recipes/q.md", "# q\n> 2024-01-01\n> baking, bread\n", ties_time + 60);
    };
    const post_changes q_told{false, {"_post/recipes/q.md"}, {}};
    const row rows[] = {
        {"a tag list edited by hand, its size kept, while another post changed",
         [edit_q](const kept_site& site) {
             std::string list = testkit::read_file(site / "_post/_tag/travel.xml");
             list[list.find("b.md")] = 'B';
             testkit::write_file(site / "_post/_tag/travel.xml", list);
             edit_q(site);
         },
         q_told, nullptr},
        {"a class list removed by hand while another post changed",
         [edit_q](const kept_site& site) {
             fs::remove(site / "_post/travel/mdfiles.xml");
             edit_q(site);
         },
         q_told, nullptr},
        {"a post that left a tag",
         [](const kept_site& site) { site.write("_post/notes/a.md", "# a\n> 2024-02-01\n> linux\n", ties_time - 120); },
         {false, {"_post/notes/a.md"}, {}}, "_post/_tag/kernel.xml"},
        {"a post moved to another class folder",
         [](const kept_site& site) { fs::rename(site / "_post/notes/a.md", site / "_post/travel/a.md"); },
         {false, {"_post/notes/a.md", "_post/travel/a.md"}, {}}, "_post/notes/mdfiles.xml"},
        {"a post that no longer ties, whose lists do not hold the tied posts",
         edit_q, q_told, "_post/notes/deep/mdfiles.xml"},
        {"a new config.xml",
         [](const kept_site& site) {
             testkit::write_file(site / "config.xml", "<config><url>https://other.example/</url></config>\n");
         },
         {true, {}, {}}, "sitemap.xml"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kept_site site;
        site.settle();
        const std::string before = r.changed_list ? testkit::read_file(site / r.changed_list) : "";
        r.change(site);
        ASSERT_EQ(1, site.run(r.told));
        EXPECT_EQ("", what_a_fresh_update_changes(site.path()));
        // Else the row would not try what it says.
        if (r.changed_list)
            EXPECT_NE(before, testkit::read_file(site / r.changed_list)) << r.changed_list << " did not change";
    }
}

// Lists of every post long enough that a kept run copies their lines that
// stay from the last run's file: after each kind of change, and a list
// replaced by hand with one of the same length, the index is a fresh one.
TEST(KeptLists, LongListsCopiedFromTheLastRunsFilesEqualAFreshUpdate)
{
    kept_site site;
    const auto header = [](int n, int day) {
        return "# p" + std::to_string(n) + "\n> 2024-0" + std::to_string(1 + day % 9) + "-1" + std::to_string(day % 10) +
               "\n> t" + std::to_string(n % 7) + "\n";
    };
    // Three update times shared by many posts, as after a checkout.
    for (int n = 0; n < 300; ++n)
        site.write("_post/" + std::string(n % 3 == 0 ? "notes/" : "") + "p" + std::to_string(n) + ".md",
                   header(n, n % 17), ties_time - 60 * (n % 3));
    site.settle();
    struct step {
        const char* what;
        std::function<void()> change;
        post_changes told;
    };
    const auto path_of = [](int n) { return "_post/" + std::string(n % 3 == 0 ? "notes/" : "") + "p" + std::to_string(n) + ".md"; };
    const auto told = [&](std::initializer_list<int> posts) {
        post_changes changes;
        for (const int n : posts)
            changes.posts.insert(path_of(n));
        return changes;
    };
    const step steps[] = {
        {"a body edit, the header kept", [&] { site.write(path_of(100), header(100, 100 % 17) + "more\n", ties_time + 60); }, told({100})},
        {"another body edit, back into a tie", [&] { site.write(path_of(200), header(200, 200 % 17) + "x\n", ties_time); }, told({200})},
        {"a date changed", [&] { site.write(path_of(7), header(7, 3), ties_time - 60); }, told({7})},
        {"a new post in a folder of many",
         [&] { site.write("_post/notes/new.md", "# new\n> 2024-05-05\n> t1\n", ties_time + 120); },
         post_changes{false, {"_post/notes/new.md"}, {}, {}, false, false, {}}},
        {"a post removed", [&] { fs::remove(site / path_of(30)); }, told({30})},
        {"mdfiles.xml and archive.xml replaced by hand, their lengths kept, and a body edit",
         [&] {
             for (const char* list : {"_post/mdfiles.xml", "_post/archive.xml"}) {
                 std::string bytes = testkit::read_file(site / list);
                 bytes[bytes.find("p1")] = 'P';
                 testkit::write_file(site / list, bytes);
             }
             site.write(path_of(50), header(50, 50 % 17) + "again\n", ties_time + 180);
         },
         [&] {
             post_changes changes = told({50});
             changes.index_files = {"_post/mdfiles.xml", "_post/archive.xml"};
             return changes;
         }()},
        {"two body edits at once", [&] {
             site.write(path_of(11), header(11, 11 % 17) + "b\n", ties_time + 240);
             site.write(path_of(12), header(12, 12 % 17) + "b\n", ties_time - 120);
         }, told({11, 12})},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::string recent = testkit::read_file(site / "_post/mdfiles.xml");
        s.change();
        ASSERT_EQ(1, site.run(s.told));
        EXPECT_NE(recent, testkit::read_file(site / "_post/mdfiles.xml")) << "the step changed nothing";
        EXPECT_EQ("", what_a_fresh_update_changes(site.path()));
    }
}

// The record of a long list goes when the watcher names the file, when a
// folder above it lost its watch, and when changes may have gone unseen.
TEST(KeptLists, ALongListsRecordIsForgottenWhereItsFileMayHaveBeenWrittenUnseen)
{
    struct row {
        const char* what;
        post_changes changes;
        std::vector<std::string> left;
    };
    const auto with = [](const std::function<void(post_changes&)>& set) {
        post_changes changes;
        set(changes);
        return changes;
    };
    const std::vector<std::string> both{"_post/archive.xml", "_post/mdfiles.xml"};
    const row rows[] = {
        {"a post changed", with([](post_changes& c) { c.posts = {"_post/a.md"}; }), both},
        {"mdfiles.xml written in place", with([](post_changes& c) { c.index_files = {"_post/mdfiles.xml"}; }),
         {"_post/archive.xml"}},
        {"another folder's list written", with([](post_changes& c) { c.index_files = {"_post/notes/mdfiles.xml"}; }), both},
        {"the watch of _post lost", with([](post_changes& c) { c.folders = {"_post"}; }), {}},
        {"a class folder's watch lost", with([](post_changes& c) { c.folders = {"_post/notes"}; }), both},
        {"changes unseen", with([](post_changes& c) { c.index_files_unseen = true; }), {}},
        {"in doubt", with([](post_changes& c) { c.everything = true; }), {}},
    };
    for (const row& r : rows) {
        kept_lists lists;
        for (const std::string& path : both)
            lists.long_lists[path] = kept_long_list{{0, 10}, {0}, file_version{}};
        lists.forget(r.changes);
        std::vector<std::string> left;
        for (const auto& [path, list] : lists.long_lists)
            left.push_back(path);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(r.left, left) << r.what;
    }
}

// A list file written in place, as no update writes one, reaches the
// watcher's callback by the time catch_up returns; one renamed into place
// from a hidden temporary file, as an update writes it, is not told.
TEST(KeptLists, TheWatcherHasToldAListWrittenInPlaceOnceItHasCaughtUp)
{
    kept_site site;
    ASSERT_EQ(1, site.run({}));
    std::mutex mutex;
    post_changes seen;
    int calls = 0;
    tree_watcher watcher("site", "", tree_watcher::callbacks{[&](post_changes&& changes) {
                                                              std::lock_guard lock(mutex);
                                                              seen.add(changes);
                                                              ++calls;
                                                          },
                                                          [](const std::string&) {}});
    testkit::write_file(site / ".mdindex-test.tmp", testkit::read_file(site / "_post/archive.xml") + " ");
    fs::rename(site / ".mdindex-test.tmp", site / "_post/archive.xml");
    // The bytes kept, as a hand edit that undoes itself would leave them.
    testkit::write_file(site / "_post/mdfiles.xml", testkit::read_file(site / "_post/mdfiles.xml"));
    ASSERT_TRUE(watcher.catch_up());
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(calls, 1);
        EXPECT_EQ(std::set<std::string>{"_post/mdfiles.xml"}, seen.index_files);
        EXPECT_TRUE(seen.empty()) << "a list file asks for no update";
        EXPECT_FALSE(seen.index_files_unseen);
    }
    watcher.stop();
    EXPECT_FALSE(watcher.catch_up()) << "a stopped watcher cannot tell";
}

} // namespace
