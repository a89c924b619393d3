// The scan that keeps the catalogue between runs: a post it kept is not read
// again unless a change names it, and once told, the catalogue is what a
// fresh scan gives.
#include "catalogue/kept_posts.hpp"
#include "catalogue/scan.hpp"
#include "test_support.hpp"

#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;

void expect_same_catalogue(const post_catalogue& want, const post_catalogue& got, const std::string& what)
{
    EXPECT_EQ(want.md_files, got.md_files) << what;
    EXPECT_EQ(want.md_titles, got.md_titles) << what;
    EXPECT_EQ(want.md_updates, got.md_updates) << what;
    EXPECT_EQ(want.md_dates, got.md_dates) << what;
    EXPECT_EQ(want.md_tags, got.md_tags) << what;
    EXPECT_EQ(want.main_classes, got.main_classes) << what;
    EXPECT_EQ(want.sub_classes, got.sub_classes) << what;
    EXPECT_EQ(want.class_posts, got.class_posts) << what;
    EXPECT_EQ(want.sub_class_posts, got.sub_class_posts) << what;
}

post_catalogue fresh_scan()
{
    post_catalogue catalogue;
    scan_post_tree("_post/", catalogue, 3);
    return catalogue;
}

// A scan through `kept`, which then keeps what it found.
post_catalogue kept_scan(kept_posts& kept)
{
    post_catalogue catalogue;
    kept_marks marks;
    work_pool pool(3);
    scan_post_tree("_post/", catalogue, kept, marks, pool);
    post_catalogue copy = catalogue;
    kept.keep(std::move(catalogue), std::move(marks));
    return copy;
}

string_list tags_of(const post_catalogue& catalogue, const std::string& path)
{
    for (std::size_t p = 0; p < catalogue.post_count(); ++p)
        if (catalogue.md_files[p] == path)
            return catalogue.md_tags[p];
    return {"(not listed)"};
}

void post(const std::string& relative, const std::string& tag)
{
    fs::create_directories(fs::path("_post/" + relative).parent_path());
    testkit::write_file("_post/" + relative, "# t\n> 2024-01-01\n> " + tag + "\n");
}

// A small site in a temporary folder, the working folder while it lives:
// posts in folders, a link to a post outside, a post with a second hard link.
struct site_here {
    testkit::temp_dir root;
    fs::path old_dir = fs::current_path();

    site_here()
    {
        fs::current_path(root.path());
        post("notes/a.md", "old");
        post("notes/deep/b.md", "old");
        post("recipes/c.md", "old");
        testkit::write_file("outside.md", "# o\n> 2024-01-01\n> old\n");
        fs::create_symlink("../../outside.md", "_post/recipes/linked.md");
        fs::create_hard_link("_post/recipes/c.md", "hard-link-of-c.md");
    }
    ~site_here() { fs::current_path(old_dir); }
};

TEST(KeptPosts, AnUntoldEditOfAKeptPostIsNotReadAndATellingOneIs)
{
    struct row {
        const char* what;
        std::function<void()> change;
        post_changes told;
        std::string post; // the post whose tags the change set
        bool read_again;  // whether the kept scan sees the change
    };
    const auto edit = [](const std::string& relative) { return [relative] { post(relative, "new"); }; };
    const row rows[] = {
        {"an edit told of nothing", edit("notes/a.md"), {}, "_post/notes/a.md", false},
        {"an edit of another post told", edit("notes/a.md"), {false, {"_post/recipes/c.md"}, {}}, "_post/notes/a.md", false},
        {"an edit told as its post", edit("notes/a.md"), {false, {"_post/notes/a.md"}, {}}, "_post/notes/a.md", true},
        {"an edit told as a folder above it", edit("notes/deep/b.md"), {false, {}, {"_post/notes"}}, "_post/notes/deep/b.md", true},
        {"a folder whose name begins the same is another", edit("notes/a.md"), {false, {}, {"_post/note"}}, "_post/notes/a.md", false},
        {"an edit told as everything", edit("recipes/c.md"), {true, {}, {}}, "_post/recipes/c.md", true},
        {"a post with another hard link, edited through it",
         [] { testkit::write_file("hard-link-of-c.md", "# t\n> 2024-01-01\n> new\n"); }, {}, "_post/recipes/c.md", true},
        {"a link to a post outside, whose target is edited",
         [] { testkit::write_file("outside.md", "# o\n> 2024-01-01\n> new\n"); }, {}, "_post/recipes/linked.md", true},
        {"a new post in a new folder, told of nothing", edit("fresh/d.md"), {}, "_post/fresh/d.md", true},
    };
    for (const row& r : rows) {
        const site_here site;
        kept_posts kept;
        expect_same_catalogue(fresh_scan(), kept_scan(kept), std::string(r.what) + ": first scan");
        r.change();
        kept.forget(r.told);
        const post_catalogue got = kept_scan(kept);
        EXPECT_EQ(string_list{r.read_again ? "new" : "old"}, tags_of(got, r.post)) << r.what;
        if (r.read_again)
            expect_same_catalogue(fresh_scan(), got, r.what);
    }
}

TEST(KeptPosts, RemovedAndMovedPostsAndFoldersLeaveTheCatalogueAFreshScanGives)
{
    const site_here site;
    kept_posts kept;
    kept_scan(kept);
    fs::rename("_post/notes", "_post/moved");
    fs::remove("_post/recipes/c.md");
    post("notes/a.md", "new"); // a folder of the old name again, with a post of the old path
    kept.forget(post_changes{false, {"_post/recipes/c.md"}, {"_post/notes", "_post/moved"}, {}, false, false, {}});
    const post_catalogue got = kept_scan(kept);
    expect_same_catalogue(fresh_scan(), got, "after the moves");
    EXPECT_EQ(string_list{"new"}, tags_of(got, "_post/notes/a.md"));
    EXPECT_EQ(string_list{"old"}, tags_of(got, "_post/moved/a.md"));
    EXPECT_EQ(string_list{"(not listed)"}, tags_of(got, "_post/recipes/c.md"));
    kept.forget_all();
    EXPECT_EQ(0u, kept.size());
}

// Runs that leave every post where it stood keep the lookup table: a post
// whose trust changes between them is found, or not, as after a fresh keep.
TEST(KeptPosts, APostWhoseTrustChangesBetweenRunsOfTheSamePostsIsFoundOnlyWhileTrusted)
{
    const site_here site;
    kept_posts kept;
    kept_scan(kept);
    const std::size_t all = kept.size();
    // c.md loses its second link: read again, it may be kept from now on.
    fs::remove("hard-link-of-c.md");
    kept.forget(post_changes{false, {"_post/recipes/c.md"}, {}, {}, false, false, {}});
    kept_scan(kept);
    EXPECT_EQ(all + 1, kept.size());
    post("recipes/c.md", "new"); // told of nothing: the kept header stands
    EXPECT_EQ(string_list{"old"}, tags_of(kept_scan(kept), "_post/recipes/c.md"));
    // A second link again: read, and no longer kept, so an edit through it is seen untold.
    fs::create_hard_link("_post/recipes/c.md", "hard-link-of-c.md");
    kept.forget(post_changes{false, {"_post/recipes/c.md"}, {}, {}, false, false, {}});
    EXPECT_EQ(string_list{"new"}, tags_of(kept_scan(kept), "_post/recipes/c.md"));
    EXPECT_EQ(all, kept.size());
    testkit::write_file("hard-link-of-c.md", "# t\n> 2024-01-01\n> third\n");
    const post_catalogue got = kept_scan(kept);
    EXPECT_EQ(string_list{"third"}, tags_of(got, "_post/recipes/c.md"));
    expect_same_catalogue(fresh_scan(), got, "after the trust changed twice");
    // Once more without it: the post kept, trusted again, holds one slot.
    fs::remove("hard-link-of-c.md");
    kept.forget(post_changes{false, {"_post/recipes/c.md"}, {}, {}, false, false, {}});
    kept_scan(kept);
    post("recipes/c.md", "fourth");
    EXPECT_EQ(string_list{"third"}, tags_of(kept_scan(kept), "_post/recipes/c.md"));
}

} // namespace

namespace {

// A tree with posts at every level, a reserved folder's post, an empty class.
struct relisted_site {
    testkit::temp_dir root;
    fs::path old_dir = fs::current_path();

    relisted_site()
    {
        fs::current_path(root.path());
        for (const char* name : {"top.md", "notes/a.md", "notes/b.md", "notes/deep/c.md", "notes/deep/d.md",
                                 "notes/z.md", "recipes/e.md", "_tag/f.md"})
            post(name, "old");
        fs::create_directories("_post/empty");
        fs::create_directories("_post/notes/empty");
    }
    ~relisted_site() { fs::current_path(old_dir); }
};

} // namespace

TEST(KeptPosts, ListingAgainOnlyTheFoldersWherePostsWereMadeOrRemovedGivesWhatAFreshScanGives)
{
    struct row {
        const char* what;
        std::function<void()> change;
        std::set<std::string> folders; // as the watcher names them
        std::set<std::string> edited;  // posts told as changed
        bool relisted;                 // whether listing the folders again can tell
    };
    const row rows[] = {
        {"a post added", [] { post("notes/new.md", "new"); }, {"_post/notes"}, {"_post/notes/new.md"}, true},
        {"a post added in the post folder", [] { post("new.md", "new"); }, {"_post"}, {"_post/new.md"}, true},
        {"a post added below a class", [] { post("notes/deep/new.md", "new"); }, {"_post/notes/deep"},
         {"_post/notes/deep/new.md"}, true},
        {"a post added in the reserved folder", [] { post("_tag/new.md", "new"); }, {"_post/_tag"},
         {"_post/_tag/new.md"}, true},
        {"a post removed", [] { fs::remove("_post/notes/b.md"); }, {"_post/notes"}, {"_post/notes/b.md"}, true},
        {"the last post of a folder removed",
         [] {
             fs::remove("_post/recipes/e.md");
         },
         {"_post/recipes"}, {"_post/recipes/e.md"}, true},
        {"a post renamed within its folder, and edited",
         [] {
             fs::rename("_post/notes/a.md", "_post/notes/renamed.md");
             post("notes/renamed.md", "new");
         },
         {"_post/notes"}, {"_post/notes/a.md", "_post/notes/renamed.md"}, true},
        {"a post moved to another folder",
         [] { fs::rename("_post/notes/deep/c.md", "_post/recipes/c.md"); }, {"_post/notes/deep", "_post/recipes"},
         {"_post/notes/deep/c.md", "_post/recipes/c.md"}, true},
        {"a post added where the folder had none", [] { post("empty/new.md", "new"); }, {"_post/empty"},
         {"_post/empty/new.md"}, false},
        {"posts added in a folder and in one below it",
         [] {
             post("notes/new.md", "new");
             post("notes/deep/new.md", "new");
         },
         {"_post/notes", "_post/notes/deep"}, {"_post/notes/new.md", "_post/notes/deep/new.md"}, false},
        {"a link to a post added", [] { fs::create_symlink("a.md", "_post/notes/link.md"); }, {"_post/notes"},
         {"_post/notes/link.md"}, false},
        {"a folder added beside the posts", [] { post("notes/other/new.md", "new"); }, {"_post/notes"},
         {"_post/notes/other/new.md"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const relisted_site site;
        kept_posts kept;
        kept_scan(kept);
        r.change();
        post_changes told;
        told.posts = r.edited;
        told.entry_folders = r.folders;
        kept.forget(told);
        post_catalogue catalogue;
        kept_marks marks;
        std::vector<unopened_post> unopened;
        const std::size_t usable_before = kept.size();
        ASSERT_EQ(r.relisted, rescan_folders("_post/", r.folders, catalogue, kept, marks, unopened));
        if (!r.relisted) {
            EXPECT_EQ(usable_before, kept.size());
            EXPECT_EQ(0u, catalogue.post_count()) << "nothing is to be taken when a walk must tell";
            continue;
        }
        expect_same_catalogue(fresh_scan(), catalogue, r.what);
        ASSERT_EQ(catalogue.post_count(), marks.kept_ids.size());
        // What the kept catalogue gave is what stood at the same path.
        for (std::size_t p = 0; p < catalogue.post_count(); ++p) {
            if (marks.kept_ids[p] != 0)
                EXPECT_EQ(kept.catalogue().md_files[marks.kept_ids[p] - 1], catalogue.md_files[p]);
            else
                EXPECT_TRUE(r.edited.count(catalogue.md_files[p]) != 0) << catalogue.md_files[p] << " read again";
        }
        kept.keep(std::move(catalogue), std::move(marks));
        expect_same_catalogue(fresh_scan(), kept_scan(kept), std::string(r.what) + ": the scan after");
    }
}
