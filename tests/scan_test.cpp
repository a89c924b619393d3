// The post tree scan against a literal reference: one walk for the posts and
// classes, then one walk per class and per sub class for their post lists.
#include "catalogue/scan.hpp"
#include "reference_update.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include "catalogue/header.hpp"
#include "catalogue/plain_forms.hpp"

namespace {

namespace fs = boost::filesystem;

using testkit::reference_scan;
using testkit::scanned;

// Each test runs with its own temporary folder as the working directory, so the relative path
// "_post/" used by the scan and the reference names that test's tree alone.
class Scan : public ::testing::Test {
protected:
    testkit::temp_dir root;
    // Taken while the fixture is constructed, before SetUp changes the folder, so it still holds
    // the directory to return to.
    fs::path old_dir = fs::current_path();

    void SetUp() override
    {
        fs::current_path(root.path());
        // The _tag folder exists in every test, even the one for an empty tree, so that test also
        // shows that _tag alone yields no main class.
        fs::create_directories("_post/_tag");
    }
    // Runs before root is destroyed, so the process is no longer inside the temporary folder by
    // then.
    void TearDown() override { fs::current_path(old_dir); }

    // Parent folders are made on demand, so a post's path also decides its class and sub classes.
    // The default bytes form a full header: a title line, then the date "d" and the tag "x".
    void post(const std::string& relative, const std::string& bytes = "# t\n> d\n> x\n")
    {
        fs::create_directories(fs::path("_post/" + relative).parent_path());
        testkit::write_file("_post/" + relative, bytes);
    }

    scanned run_scan()
    {
        scanned s;
        initial_load("_post/", s.main_classes, s.sub_classes, s.md_files, s.md_titles, s.md_updates,
                     s.class_md_files, s.sub_class_md_files);
        return s;
    }

    // The reference walks the tree on disk at the moment of this call, so the tree must not change
    // between the scan and the comparison. The lists are compared in order, and index c must mean
    // the same class in main_classes, sub_classes and both post lists.
    void expect_same_as_reference(const scanned& got)
    {
        const scanned want = reference_scan();
        EXPECT_EQ(want.main_classes, got.main_classes);
        EXPECT_EQ(want.sub_classes, got.sub_classes);
        EXPECT_EQ(want.md_files, got.md_files);
        EXPECT_EQ(want.md_titles, got.md_titles);
        EXPECT_EQ(want.md_updates, got.md_updates);
        EXPECT_EQ(want.class_md_files, got.class_md_files);
        EXPECT_EQ(want.sub_class_md_files, got.sub_class_md_files);
    }
};

// Folder listings come in no fixed order, so expectations written out by hand are compared as
// sets. A set hides duplicates, which is why sizes are checked separately where they matter.
std::set<std::string> as_set(const string_list& list)
{
    return {list.begin(), list.end()};
}

TEST_F(Scan, EmptyPostFolderGivesEmptyContainers)
{
    const scanned s = run_scan();
    EXPECT_TRUE(s.main_classes.empty() && s.sub_classes.empty() && s.md_files.empty() &&
                s.md_titles.empty() && s.md_updates.empty() && s.class_md_files.empty() &&
                s.sub_class_md_files.empty());
}

TEST_F(Scan, RecordsPostsClassesAndClassListsLikeOneWalkPerClass)
{
    post("about.md");
    post("_tag/tagged.md");
    post("_tag/inner/deep.md");
    post("notes/setup.md");
    post("notes/linux/intro.md");
    post("notes/linux/kernel/page.md");
    post("notes/linux/kernel/more.md");
    post("notes/_tag/ordinary.md");
    post("notes/two.md");
    post("recipes/bread.md");
    // Folders without posts still count: "empty" becomes a main class, and "nothing" and
    // "nothing/below" become sub classes of notes, all with empty post lists.
    fs::create_directories("_post/empty");
    fs::create_directories("_post/notes/nothing/below");
    post(".git/hidden.md");
    post("notes/.md");
    post("notes/x.MD");
    post("notes/x.md.txt");
    post("notes/x.markdown");
    // A folder whose name ends like a post must be recorded as a sub class and not as a post.
    fs::create_directories("_post/notes/folder.md");
    // The file name holds one real backslash, which is an ordinary character on Linux. The
    // recorded path and title carry a slash in its place, so the post appears as
    // _post/notes/back/slash.md without a folder "back" on disk.
    post("notes/back\\slash.md");
    for (int i = 0; i < 12; ++i)
        post("many/p" + std::to_string(i) + ".md");

    const scanned s = run_scan();
    expect_same_as_reference(s);

    // The top-level _tag is no main class although it holds posts, while .git is one like any
    // other folder.
    EXPECT_EQ((std::set<std::string>{"notes", "recipes", "empty", ".git", "many"}),
              as_set(s.main_classes));
    // Twelve posts in many, eight in notes, and one each for about.md, tagged.md, deep.md,
    // bread.md and .git/hidden.md make 25. The three in _post itself and under _post/_tag are in
    // md_files but in no class list.
    EXPECT_EQ(25u, s.md_files.size());
    const std::set<std::string> files = as_set(s.md_files);
    for (const char* expected : {"_post/about.md", "_post/_tag/tagged.md", "_post/_tag/inner/deep.md",
                                 "_post/notes/.md", "_post/notes/back/slash.md",
                                 "_post/.git/hidden.md", "_post/notes/_tag/ordinary.md"})
        EXPECT_EQ(1u, files.count(expected)) << expected;
    for (const char* absent : {"_post/notes/x.MD", "_post/notes/x.md.txt", "_post/notes/folder.md"})
        EXPECT_EQ(0u, files.count(absent)) << absent;
    // The title is the file name without ".md", so notes/.md has an empty title and is still a
    // post.
    EXPECT_EQ(1u, as_set(s.md_titles).count(""));
    EXPECT_EQ(1u, as_set(s.md_titles).count("back/slash"));

    for (std::size_t c = 0; c < s.main_classes.size(); ++c) {
        ASSERT_EQ(s.sub_classes[c].size(), s.sub_class_md_files[c].size());
        if (s.main_classes[c] == "empty") {
            EXPECT_TRUE(s.sub_classes[c].empty() && s.class_md_files[c].empty());
        }
        if (s.main_classes[c] != "notes")
            continue;
        // Sub class names are relative to the main class and include deeper levels. Below a main
        // class, _tag has no special role and is listed like the others.
        EXPECT_EQ((std::set<std::string>{"linux", "linux/kernel", "_tag", "nothing",
                                         "nothing/below", "folder.md"}),
                  as_set(s.sub_classes[c]));
        // A class list takes in posts at every depth: setup, two, .md and back\slash directly in
        // notes, three under linux and one under _tag.
        EXPECT_EQ(8u, s.class_md_files[c].size());
        for (std::size_t k = 0; k < s.sub_classes[c].size(); ++k) {
            const std::string& sub = s.sub_classes[c][k];
            // Posts count for each sub class above them: linux has intro.md plus the two in
            // linux/kernel, so page.md and more.md are listed under both.
            const std::size_t want = sub == "linux" ? 3 : sub == "linux/kernel" ? 2 : sub == "_tag" ? 1 : 0;
            EXPECT_EQ(want, s.sub_class_md_files[c][k].size()) << sub;
        }
    }
}

TEST_F(Scan, SymbolicLinksToFoldersAreNotEnteredNorClassesLinksToPostsArePosts)
{
    post("notes/real.md");
    post("elsewhere-target/behind.md");
    fs::create_directories("outside");
    testkit::write_file("outside/linked.md", "# l\n> d\n> x\n");
    // A relative link target is resolved from the folder holding the link, so this one climbs out
    // of _post/notes and _post to reach outside.
    fs::create_directory_symlink("../../outside", "_post/notes/linked-folder");
    fs::create_directory_symlink("../outside", "_post/linked-main");
    fs::create_symlink("../../outside/linked.md", "_post/notes/link.md");
    // A link with no target and a link to itself both end in ".md" but lead to no regular file, so
    // neither may become a post or stop the scan.
    fs::create_symlink("nowhere.md", "_post/notes/dangling.md");
    fs::create_symlink("loop.md", "_post/notes/loop.md");

    const scanned s = run_scan();
    expect_same_as_reference(s);
    EXPECT_EQ(0u, as_set(s.main_classes).count("linked-main"));
    EXPECT_EQ((std::set<std::string>{"_post/notes/real.md", "_post/notes/link.md",
                                     "_post/elsewhere-target/behind.md"}),
              as_set(s.md_files));
    for (std::size_t c = 0; c < s.main_classes.size(); ++c)
        if (s.main_classes[c] == "notes") {
            EXPECT_TRUE(s.sub_classes[c].empty());
            // real.md and link.md: a link to a regular file counts as a post under the link's own
            // name, whereas linked.md is not reached through linked-folder.
            EXPECT_EQ(2u, s.class_md_files[c].size());
        }
}

TEST_F(Scan, UpdateTimeIsTheModificationTimeText)
{
    post("a.md");
    fs::last_write_time("_post/a.md", 1500000000);
    const scanned s = run_scan();
    ASSERT_EQ(1u, s.md_updates.size());
    EXPECT_EQ(time2str(1500000000), s.md_updates[0]);
    // Both sides above could come from the same conversion, so the length pins the form of the
    // text independently.
    EXPECT_EQ(19u, s.md_updates[0].size());
}

} // namespace

namespace {

TEST_F(Scan, ReadingHeadersDuringTheWalkGivesWhatReadingThemAfterwardsGives)
{
    post("about.md", "# About\n> 2016-05-01\n> site\n");
    post("notes/linux/setup.md", "# S\n> 2017-03-01\n> linux, tools  build\n");
    post("notes/no-header.md", "plain text\n");
    post("notes/empty.md", "");
    post("notes/crlf.md", "# C\r\n> 2018-01-01\r\n> a,b\r\n");
    // The post path of this one, _post/notes/a/b.md, names the next file.
    post("notes/a\\b.md", "# own\n> own date\n> own\n");
    post("notes/a/b.md", "# other\n> other date\n> other\n");
    // And these post paths name no file at all.
    post("notes/x\\y.md", "# own\n> 2000\n> t\n");
    post("notes/folder\\with/inside.md", "# own\n> 2000\n> t\n");
    fs::create_directories("outside");
    testkit::write_file("outside/linked.md", "# L\n> 2019\n> l\n");
    fs::create_symlink("../../outside/linked.md", "_post/notes/link.md");
    // Opening a pipe for reading normally waits for a writer, so a scan that tried to read this
    // one as a post would hang.
    ASSERT_EQ(0, ::mkfifo("_post/notes/pipe.md", 0644));

    scanned later = run_scan();
    string_list later_dates;
    string_lists later_tags;
    ::testing::internal::CaptureStdout();
    // This is the two-step way: headers are read through the recorded paths, after backslashes
    // have become slashes. So a\b.md gets the header of a/b.md, and x\y.md and
    // folder\with/inside.md cannot be opened.
    load_date_tag(later.md_files, later_dates, later_tags);
    const std::string later_out = ::testing::internal::GetCapturedStdout();

    post_catalogue catalogue;
    const std::vector<unopened_post> unopened = scan_post_tree("_post/", catalogue, 4);
    // The two class lists start empty and are filled below, once post ids have been turned back
    // into paths.
    scanned during{catalogue.main_classes, catalogue.md_files, catalogue.md_titles, catalogue.md_updates,
                   catalogue.sub_classes, {}, {}};
    const string_list& dates = catalogue.md_dates;
    EXPECT_EQ(later_tags, catalogue.md_tags);
    // The class lists name posts by post_id, their index in md_files.
    const auto paths_of = [&](const post_ids& posts) {
        string_list paths;
        for (const post_id post : posts)
            paths.push_back(during.md_files.at(index_of(post)));
        return paths;
    };
    for (const post_ids& per_class : catalogue.class_posts)
        during.class_md_files.push_back(paths_of(per_class));
    for (const auto& per_class : catalogue.sub_class_posts) {
        // An entry is added even for a class without sub classes, which keeps the outer index in
        // step with main_classes.
        during.sub_class_md_files.emplace_back();
        for (const post_ids& per_sub : per_class)
            during.sub_class_md_files.back().push_back(paths_of(per_sub));
    }
    // Each unopened post is what load_date_tag reports "md file open failed!" for.
    std::string during_out;
    for (std::size_t i = 0; i < unopened.size(); ++i)
        during_out += "md file open failed!\n";

    expect_same_as_reference(during);
    EXPECT_EQ(later_dates, dates);
    // Exactly two failures are demanded, so the next comparison cannot pass on two empty outputs.
    EXPECT_EQ("md file open failed!\nmd file open failed!\n", during_out);
    EXPECT_EQ(later_out, during_out);
    // The post a/b.md and the post a\b.md both show this date, because both recorded paths lead to
    // the same file.
    EXPECT_EQ(2, std::count(dates.begin(), dates.end(), "other date"));
    EXPECT_EQ(0, std::count(dates.begin(), dates.end(), "own date"));
}

} // namespace

namespace {

// A small tree, scanned; each case then changes it and names the folders
// whose listings it changed.
struct listing_case {
    const char* what;
    std::function<void()> change;
    // Only these folders are passed to the check, so a change elsewhere in the tree does not
    // affect the case's answer.
    std::set<std::string> folders;
    bool lists_as_scanned;
};

} // namespace

TEST_F(Scan, AFolderListsAsScannedOnlyWhileItsPostsAndFoldersStandInTheOrderTheScanMetThem)
{
    // The tree is rebuilt from nothing for each case, so one case's change cannot reach the next.
    const auto make_tree = [this] {
        fs::remove_all("_post");
        fs::create_directories("_post/_tag");
        for (const char* name : {"top.md", "notes/a.md", "notes/b.md", "notes/linux/c.md", "notes/z.md",
                                 "recipes/d.md"})
            post(name);
        fs::create_directories("_post/notes/empty");
    };
    // The new file has other contents but takes over an existing name, as when an editor saves
    // through a temporary file. The listing must still count as unchanged, since it concerns names
    // and kinds of entries, not what the posts say.
    const auto save_by_rename = [](const std::string& path) {
        testkit::write_file("_post/.saving", "# t\n> 2024-01-01\n> other\n");
        fs::rename("_post/.saving", path);
    };
    const std::vector<listing_case> cases = {
        {"nothing changed", [] {}, {"_post", "_post/notes", "_post/notes/linux"}, true},
        {"a post saved by a rename over it", [&] { save_by_rename("_post/notes/b.md"); }, {"_post/notes"}, true},
        {"a post added", [this] { post("notes/new.md"); }, {"_post/notes"}, false},
        {"a post removed", [] { fs::remove("_post/notes/a.md"); }, {"_post/notes"}, false},
        {"a post renamed", [] { fs::rename("_post/notes/a.md", "_post/notes/renamed.md"); }, {"_post/notes"}, false},
        {"a post added below an unchanged folder", [this] { post("notes/linux/new.md"); }, {"_post/notes/linux"}, false},
        {"a class folder added", [] { fs::create_directories("_post/newclass"); }, {"_post"}, false},
        {"a sub class folder added", [] { fs::create_directories("_post/notes/other"); }, {"_post/notes"}, false},
        {"a post replaced by a link to it",
         [] {
             // The target moves to _post under a name without ".md", and the link leaves b.md
             // readable as before. The answer must still be false, because the entry is now a link
             // instead of a file.
             fs::rename("_post/notes/b.md", "_post/b-target");
             fs::create_symlink("../b-target", "_post/notes/b.md");
         },
         {"_post/notes"}, false},
        {"a folder that is gone", [] { fs::remove_all("_post/recipes"); }, {"_post/recipes"}, false},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.what);
        make_tree();
        post_catalogue catalogue;
        // The catalogue has to be filled before the change, as it is the record that the folders
        // are compared with afterwards.
        ASSERT_TRUE(scan_post_tree("_post/", catalogue, 2).empty());
        c.change();
        EXPECT_EQ(c.lists_as_scanned, folders_list_as_scanned("_post/", catalogue, c.folders));
    }
}
