// Site trees that try to send index files out of the site: a tag folder that
// is a link, class folders that are or become links, links deeper down. No
// write goes through a link; the only link followed is _post itself.
#include "io_support.hpp"
#include "io/beneath.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

// The third line gives the post the tag x, which is why the tests below look for a list named
// _tag/x.xml.
const std::string post_text = "# a\n> 2020-01-01\n> x\n";

// Each command gets a site and an outside folder of its own, so a write by one command can't be
// mistaken for another's. The exit status alone wouldn't show that nothing was written, so both
// trees are compared byte for byte with what they held before the run.
TEST(HostileWrites, ATagFolderThatIsALinkToAFolderStopsEveryCommandBeforeItWrites)
{
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"update"}, std::vector<std::string>{"search", "a"},
          std::vector<std::string>{}}) {
        // The command without words has no words[0] to show, so it needs a name of its own in the
        // messages.
        const std::string shown = words.empty() ? "greeting" : words[0];
        testkit::temp_dir elsewhere;
        // This has the name the list of tag x would get, so a write through the link would
        // overwrite this file and show up in the snapshot.
        testkit::write_file(elsewhere / "x.xml", "someone else's file");
        testkit::temp_site site;
        site.post("_post/notes/a.md", post_text);
        fs::create_symlink(elsewhere.path(), site / "_post/_tag");
        const auto site_before = testkit::snapshot(site.path());
        const auto elsewhere_before = testkit::snapshot(elsewhere.path());

        const auto run = testkit::run_bounded(site.path(), words);
        EXPECT_EQ(2, run.status) << shown;
        EXPECT_EQ("", run.out) << shown;
        EXPECT_EQ("mdindex: _post/_tag: it is a symbolic link; index files are not written through links\n",
                  run.err)
            << shown;
        EXPECT_EQ(site_before, testkit::snapshot(site.path())) << shown;
        EXPECT_EQ(elsewhere_before, testkit::snapshot(elsewhere.path())) << shown;
    }
}

// The post and its class folder are made in the outside folder first and reached only through the
// link. The results are then looked for under that outside folder, not under the site.
TEST(HostileWrites, PostFolderThatIsALinkIsWhereTheIndexFilesGo)
{
    testkit::temp_dir posts;
    testkit::temp_site site;
    fs::create_directories(posts / "notes");
    testkit::write_file(posts / "notes/a.md", post_text);
    fs::create_symlink(posts.path(), site / "_post");

    const auto run = testkit::run_bounded(site.path(), {"update"});
    // Status 1 is what a completed update returns in these tests; the refusal above returns 2.
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_EQ("", run.err);
    for (const char* written : {"mdfiles.xml", "notes/mdfiles.xml", "_tag/x.xml", "tag.xml"})
        EXPECT_TRUE(fs::is_regular_file(posts / written)) << written;
}

// What each way of opening a folder gives for one path below a folder holding
// "a/b", "a/file", "a/inner" (a link to "b") and "out" (a link outside).
struct beneath_row {
    const char* path;
    // Otherwise the errno value the failed opening must leave.
    int error; // 0: opened, and it is the folder `opens`
    // Relative to the base folder, "." being the base itself; null in the rows that must fail.
    const char* opens;
};

TEST(HostileWrites, FoldersAreOpenedBeneathTheBaseWithNoLinkOnTheWay)
{
    testkit::temp_dir outside;
    testkit::temp_dir base;
    fs::create_directories(base / "a/b");
    testkit::write_file(base / "a/file", "");
    fs::create_symlink("b", base / "a/inner");
    fs::create_symlink(outside.path(), base / "out");
    // A ".." is refused even where the path would stay inside: a/../a/b ends at a/b and still
    // gives EXDEV. In a/inner/../b it also takes precedence over the link before it, so EXDEV is
    // expected there and not ELOOP. Empty parts and "." are merely skipped, and the empty path
    // opens the base.
    const beneath_row rows[] = {
        {"a/b", 0, "a/b"},
        {"a//b/", 0, "a/b"},
        {"./a/./b", 0, "a/b"},
        {"", 0, "."},
        {"a/inner", ELOOP, nullptr},
        {"out", ELOOP, nullptr},
        {"a/inner/../b", EXDEV, nullptr},
        {"a/../a/b", EXDEV, nullptr},
        {"..", EXDEV, nullptr},
        {"/tmp", EXDEV, nullptr},
        {"a/file", ENOTDIR, nullptr},
        {"a/gone", ENOENT, nullptr},
    };
    const unique_fd base_fd(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_fd);
    // Both functions must give the same folder or the same errno for each row, so that callers
    // can't tell which one did the work.
    for (auto* open_folder : {&open_folder_beneath, &open_folder_by_components}) {
        const char* way = open_folder == &open_folder_beneath ? "beneath" : "by components";
        for (const beneath_row& row : rows) {
            // Cleared so that a value left by an earlier row can't pass for this row's error.
            errno = 0;
            const unique_fd folder = open_folder(base_fd.get(), row.path);
            EXPECT_EQ(row.error, folder ? 0 : errno) << way << ": " << row.path;
            // The expectation above has already recorded any mismatch; going on would call fstat
            // without a descriptor or build a path from null.
            if (!folder || row.opens == nullptr)
                continue;
            struct stat opened, expected;
            ASSERT_EQ(0, ::fstat(folder.get(), &opened));
            ASSERT_EQ(0, ::stat((base / row.opens).c_str(), &expected));
            // Comparing inodes shows that differently spelled paths, such as a//b/ and ./a/./b,
            // reach the same folder a/b.
            EXPECT_EQ(expected.st_ino, opened.st_ino) << way << ": " << row.path;
        }
    }
}

// The folder part of each target is a link in one of the places a tree can put one.
struct linked_folder_row {
    const char* what;
    const char* link;   // where the link stands, relative to the site root
    // Also relative to the site root, and always a path that passes through the link.
    const char* target; // what is written
};

TEST(HostileWrites, AWriteThroughALinkedFolderFailsAndIsNamed)
{
    // In the second row the link isn't the file's own folder but the one above it: linux is the
    // link and kernel a real folder behind it. Checking only the last folder of the path would
    // miss it.
    const linked_folder_row rows[] = {
        {"a class folder", "_post/notes", "_post/notes/mdfiles.xml"},
        {"a sub class folder deeper down", "_post/notes/linux", "_post/notes/linux/kernel/mdfiles.xml"},
        {"the tag folder", "_post/_tag", "_post/_tag/x.xml"},
        {"a folder of the site root", "pages", "pages/list.xml"},
    };
    for (const linked_folder_row& row : rows) {
        testkit::temp_dir elsewhere;
        // With kernel present outside, the second row can't fail merely because the folder doesn't
        // exist.
        fs::create_directories(elsewhere / "kernel");
        testkit::write_file(elsewhere / "mdfiles.xml", "someone else's file");
        testkit::write_file(elsewhere / "kernel/mdfiles.xml", "someone else's file");
        testkit::write_file(elsewhere / "x.xml", "someone else's file");
        testkit::write_file(elsewhere / "list.xml", "someone else's file");
        testkit::temp_dir site;
        // Making the link doesn't create the folders above it; for "pages" the parent is the site
        // root, which already exists.
        fs::create_directories((site / row.link).parent_path());
        fs::create_symlink(elsewhere.path(), site / row.link);
        const auto before = testkit::snapshot(elsewhere.path());
        // The targets are relative paths, so they resolve only from the site root.
        const testkit::working_directory inside(site.path());
        // The count carries on from row to row, so only its increase by one is checked.
        const std::size_t failures = write_failure_count();

        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(write_whole_output(row.target, "new")) << row.what;
        // The last part is the system's text for ELOOP, the error the folder-opening functions
        // give for a link.
        EXPECT_EQ(std::string("mdindex: ") + row.target + ": create failed: Too many levels of symbolic links\n",
                  ::testing::internal::GetCapturedStderr())
            << row.what;
        EXPECT_EQ(failures + 1, write_failure_count()) << row.what;
        EXPECT_EQ(before, testkit::snapshot(elsewhere.path())) << row.what;
    }
}

TEST(HostileWrites, AClassFolderSwappedForALinkBetweenScanAndWriteIsNotWrittenThrough)
{
    testkit::temp_dir elsewhere;
    testkit::write_file(elsewhere / "mdfiles.xml", "someone else's file");
    testkit::temp_dir site;
    fs::create_directories(site / "_post/notes");
    fs::create_directories(site / "_post/recipes");
    const testkit::working_directory inside(site.path());
    // The run has written in the folder before, and in another one since.
    ASSERT_TRUE(write_whole_output("_post/notes/mdfiles.xml", "first"));
    ASSERT_TRUE(write_whole_output("_post/recipes/mdfiles.xml", "other"));
    // From here the path _post/notes and the folder written to earlier are two different things. A
    // write following the path would land in the outside folder, and one using a folder kept open
    // from before would land in moved-notes. Both files are checked below, and both must be
    // unchanged.
    fs::rename(site / "_post/notes", site / "moved-notes");
    fs::create_symlink(elsewhere.path(), site / "_post/notes");

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_whole_output("_post/notes/mdfiles.xml", "second"));
    EXPECT_EQ("mdindex: _post/notes/mdfiles.xml: create failed: Too many levels of symbolic links\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("someone else's file", testkit::read_file(elsewhere / "mdfiles.xml"));
    EXPECT_EQ("first", testkit::read_file(site / "moved-notes/mdfiles.xml"));
    // A failed write must not leave its temporary file behind in either tree.
    EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(elsewhere.path()));
    EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(site.path()));
}

TEST(HostileWrites, ReplacedIndexFilesKeepTheirModeAndOwner)
{
    // Only root can give files to another user; otherwise the files stay with the user running the
    // test and the mode is the main thing tried.
    const bool may_give_away = ::geteuid() == 0;
    // With two modes, an update that gave new files one fixed mode would fail for at least one of
    // them.
    for (const unsigned mode : {0600u, 0640u}) {
        testkit::temp_site site;
        site.post("_post/notes/a.md", post_text);
        ASSERT_EQ(1, testkit::run_bounded(site.path(), {"update"}).status);
        site.post("_post/notes/b.md", post_text); // every list changes
        const std::vector<std::string> files = {"_post/mdfiles.xml", "_post/notes/mdfiles.xml",
                                                "_post/_tag/x.xml", "sitemap.xml"};
        for (const std::string& file : files) {
            ASSERT_EQ(0, ::chmod((site / file).c_str(), mode));
            if (may_give_away)
                ASSERT_EQ(0, ::chown((site / file).c_str(), testkit::nobody_id, testkit::nobody_id));
        }
        // Recorded from the files after the changes, so the comparison holds whether or not the
        // owner was changed.
        std::map<std::string, testkit::file_attributes> before;
        for (const std::string& file : files)
            before[file] = testkit::attributes_of(site / file);
        const std::string old_list = testkit::read_file(site / "_post/mdfiles.xml");

        const auto run = testkit::run_bounded(site.path(), {"update"});
        EXPECT_EQ(1, run.status) << run.err;
        // If the update had left the list alone, its mode and owner would have been kept without
        // proving anything.
        EXPECT_NE(old_list, testkit::read_file(site / "_post/mdfiles.xml"));
        for (const std::string& file : files)
            EXPECT_EQ(before[file], testkit::attributes_of(site / file)) << file << " " << std::oct << mode;
    }
}

TEST(HostileWrites, AnOwnerThisProcessMayNotGiveIsNoFailure)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the site to another user";
    testkit::temp_site site;
    site.post("_post/notes/a.md", post_text);
    ASSERT_EQ(1, testkit::run_bounded(site.path(), {"update"}).status);
    site.post("_post/notes/b.md", post_text);
    // This comes after both posts are written and before the next step, which takes a single file
    // back for root.
    testkit::give_to_nobody(site.path());
    // root's file in nobody's folder: nobody may replace it but not give it to root.
    ASSERT_EQ(0, ::chown((site / "_post/mdfiles.xml").c_str(), 0, 0));
    // The final 4 lets nobody read root's file as an ordinary other user. The unusual mode also
    // shows later that it was carried over to the replacement.
    ASSERT_EQ(0, ::chmod((site / "_post/mdfiles.xml").c_str(), 0604));

    const auto run = testkit::run_bounded(site.path(), {"update"}, testkit::become_nobody);
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_EQ("", run.err);
    // The mode survives while the owner and group become those of the process that wrote the file,
    // and the run reports no error.
    const testkit::file_attributes replaced{0604, testkit::nobody_id, testkit::nobody_id};
    EXPECT_EQ(replaced, testkit::attributes_of(site / "_post/mdfiles.xml"));
    // Two entries, a.md and b.md, show that this is the new list; the one from the first update
    // had only a.md.
    EXPECT_EQ(2u, testkit::listed_paths(testkit::read_file(site / "_post/mdfiles.xml")).size());
}

} // namespace
