// Index files are replaced whole or not at all, and every failure is reported.
#include "io_support.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"

#include <gtest/gtest.h>
#include <new>
#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;

// Returns the names directly in `folder`, hidden ones included, so a temporary file left behind
// shows up in a comparison. They are sorted because a directory is read in no fixed order.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OutputFile, ReplacesTheTargetWithTheCompleteContentAndLeavesNoTemporary)
{
    testkit::temp_dir dir;
    const std::string target = (dir / "list.xml").string();
    testkit::write_file(target, "old content that is longer than the new one");
    // The count runs on through the whole process and other tests raise it, so the check below
    // compares it with its value here and not with zero.
    const std::size_t failures = write_failure_count();

    output_file file;
    ASSERT_TRUE(open_output(file, target));
    const std::string big(3 << 20, 'x'); // more than one buffered block
    // Three writes, the middle one of 3,145,728 bytes, must come out joined and in order.
    write_output(file, "<data>");
    write_output(file, big);
    // Until the commit a reader still finds the old file.
    EXPECT_EQ("old content that is longer than the new one", testkit::read_file(target));
    write_output(file, "</data>");
    ASSERT_TRUE(commit_output(file));

    EXPECT_EQ("<data>" + big + "</data>", testkit::read_file(target));
    EXPECT_EQ(std::vector<std::string>{"list.xml"}, names_in(dir.path()));
    EXPECT_EQ(failures, write_failure_count());
}

// A commit that swaps the old file out leaves it, open still to a reader
// that had it, under a hidden temporary name until it is removed; a target
// that did not stand is simply renamed into place.
TEST(OutputFile, ASwappedOutOldFileStaysUntilRemovedAndTheTargetHoldsTheNewBytes)
{
    testkit::temp_dir dir;
    const std::string target = (dir / "list.xml").string();
    testkit::write_file(target, "old bytes");
    const std::string fresh_target = (dir / "new.xml").string();
    // One target stands and one does not: list.xml leaves an old file behind, new.xml has none to
    // leave. That makes three names in the folder after two commits.
    for (const std::string& path : {target, fresh_target}) {
        output_file file;
        file.swap_out_old = true;
        ASSERT_TRUE(open_output(file, path));
        write_output(file, "new bytes of " + fs::path(path).filename().string());
        ASSERT_TRUE(commit_output(file));
        EXPECT_EQ("new bytes of " + fs::path(path).filename().string(), testkit::read_file(path));
    }
    std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(3u, names.size()) << "the old list.xml is left beside the two targets";
    // A dot sorts before letters, so the hidden old file comes first, ahead of list.xml and
    // new.xml.
    EXPECT_EQ('.', names[0][0]);
    EXPECT_EQ("old bytes", testkit::read_file(dir / names[0]));
    // The call is given no names. The output_file objects are gone by now, so what the commits
    // swapped out has to be remembered outside them.
    remove_swapped_out_files();
    EXPECT_EQ((std::vector<std::string>{"list.xml", "new.xml"}), names_in(dir.path()));
}

TEST(OutputFile, AFailedRenameKeepsWhatStandsThereAndReportsTheFile)
{
    testkit::temp_dir dir;
    // A plain file cannot be renamed over a folder. The temporary file can still be written beside
    // it, so the failure comes at the last step, with EISDIR.
    fs::create_directories(dir / "x.xml/inside");
    const std::size_t failures = write_failure_count();

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_whole_output((dir / "x.xml").string(), "new"));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ("mdindex: " + (dir / "x.xml").string() + ": rename failed: Is a directory\n", err);
    EXPECT_TRUE(fs::is_directory(dir / "x.xml/inside"));
    // The folder alone is left: the temporary file must go when its rename fails.
    EXPECT_EQ(std::vector<std::string>{"x.xml"}, names_in(dir.path()));
    // One failed file counts once, however many steps it went through.
    EXPECT_EQ(failures + 1, write_failure_count());
}

TEST(OutputFile, AMissingFolderIsReportedAtCreation)
{
    testkit::temp_dir dir;
    const std::string target = (dir / "gone/list.xml").string();
    ::testing::internal::CaptureStderr();
    // After a failed open the object must still take writes and a commit. The write is dropped,
    // the commit returns false, and the single expected line shows that neither reports the
    // failure a second time.
    output_file file;
    EXPECT_FALSE(open_output(file, target));
    write_output(file, "ignored");
    EXPECT_FALSE(commit_output(file));
    EXPECT_EQ("mdindex: " + target + ": create failed: No such file or directory\n",
              ::testing::internal::GetCapturedStderr());
}

TEST(OutputFile, ANameTooLongForTheFolderIsReported)
{
    testkit::temp_dir dir;
    // The name has 304 bytes, more than the 255 that common Linux file systems allow. The
    // temporary file's own name fits, which is why the expected message speaks of the rename and
    // not of the creation.
    const std::string target = (dir / (std::string(300, 'n') + ".xml")).string();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_whole_output(target, "x"));
    EXPECT_EQ("mdindex: " + target + ": rename failed: File name too long\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The inode number tells a file left in place from one replaced by a rename. lstat is used so that
// a link at `path` would give its own number, not its target's.
ino_t inode_of(const fs::path& path)
{
    struct stat info;
    EXPECT_EQ(0, ::lstat(path.c_str(), &info));
    return info.st_ino;
}

// Writes `content` in pieces smaller and larger than one buffered block.
bool write_in_pieces(const std::string& target, const std::string& content)
{
    output_file file;
    if (!open_output(file, target))
        return false;
    // An odd piece size makes the piece borders drift against any block border. The last piece is
    // cut by substr to what is left, and empty content makes no write at all, just the open and
    // the commit.
    for (std::size_t at = 0; at < content.size(); at += 700001)
        write_output(file, std::string_view(content).substr(at, 700001));
    return commit_output(file);
}

TEST(OutputFile, UnchangedContentLeavesTheFileItselfInPlace)
{
    // Read whole in one window; read in several windows, ending inside one.
    for (const std::size_t size : {compare_window_size / 2, std::size_t{9} << 20}) {
        testkit::temp_dir dir;
        const fs::path target = dir / "list.xml";
        // The three extra bytes keep the length from being a round number, so the last read of the
        // old file is a short one.
        const std::string content = std::string(size, 'a') + "end";
        testkit::write_file(target, content);
        const ino_t before = inode_of(target);

        EXPECT_TRUE(write_in_pieces(target.string(), content)) << size;
        // A replacement would have brought the temporary file's inode with it, so the same number
        // means that no rename took place.
        EXPECT_EQ(before, inode_of(target)) << size;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
        EXPECT_TRUE(content == testkit::read_file(target)) << size;
        EXPECT_EQ(std::vector<std::string>{"list.xml"}, names_in(dir.path()));
    }
}

// Old files of both kinds: read whole in one window, and read a window at a time.
std::vector<std::pair<std::string, std::string>> changed_contents(const std::string& old_content)
{
    // `at` must lie inside the old content and must not hold a 'b' already. The caller's content
    // is a run of 'a' with "tail" at its end, so each position used here really changes.
    const auto changed_at = [&](std::size_t at) {
        std::string content = old_content;
        content[at] = 'b';
        return content;
    };
    // A shorter new content is a prefix of the old file, so no written byte differs and the
    // difference shows at the commit. A longer one differs once the old file has run out.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"differs in the first block", changed_at(0)},
        {"differs half way", changed_at(old_content.size() / 2 + 5)},
        {"old file is longer", old_content.substr(0, old_content.size() - 1)},
        {"old file is shorter", old_content + "more"},
        {"empty", ""},
    };
    // For the small old file, half a window and four bytes long, these positions would lie past
    // its end, so the two rows are added for the large one alone.
    if (old_content.size() > output_block_size) {
        rows.emplace_back("differs just after the first window", changed_at(compare_window_size));
        rows.emplace_back("differs just after the first block", changed_at(output_block_size));
    }
    return rows;
}

TEST(OutputFile, ContentThatDiffersAnywhereReplacesTheWholeFile)
{
    for (const std::size_t size : {compare_window_size / 2, std::size_t{9} << 20}) {
        const std::string old_content = std::string(size, 'a') + "tail";
        for (const auto& [what, content] : changed_contents(old_content)) {
            testkit::temp_dir dir;
            const fs::path target = dir / "list.xml";
            testkit::write_file(target, old_content);
            const ino_t before = inode_of(target);
            EXPECT_TRUE(write_in_pieces(target.string(), content)) << size << ": " << what;
            EXPECT_TRUE(content == testkit::read_file(target)) << size << ": " << what;
            // The old file still stands while the temporary one is written, so the two cannot
            // share an inode number and a replacement is sure to show.
            EXPECT_NE(before, inode_of(target)) << size << ": " << what;
            EXPECT_EQ(std::vector<std::string>{"list.xml"}, names_in(dir.path())) << what;
        }
    }
}

TEST(OutputFile, AnEmptyOldFileIsComparedToo)
{
    for (const std::string content : {"", "now with content"}) {
        testkit::temp_dir dir;
        const fs::path target = dir / "list.xml";
        testkit::write_file(target, "");
        const ino_t before = inode_of(target);
        EXPECT_TRUE(write_in_pieces(target.string(), content));
        EXPECT_EQ(content, testkit::read_file(target));
        // Empty over empty is unchanged and keeps the inode; any byte over empty is a change and
        // must replace the file.
        EXPECT_EQ(content.empty(), before == inode_of(target)) << content;
    }
}

TEST(OutputFile, AnOldFileTruncatedWhileItIsComparedCountsAsDifferent)
{
    testkit::temp_dir dir;
    const fs::path target = dir / "list.xml";
    const std::string content(3 << 20, 'a');
    testkit::write_file(target, content);

    output_file file;
    ASSERT_TRUE(open_output(file, target.string()));
    // Another program empties the file while this one compares against it.
    ASSERT_EQ(0, ::truncate(target.c_str(), 0));
    // These bytes equal what the file held when it was opened. The commit must still not take the
    // old file for unchanged, or the target would stay empty.
    write_output(file, content);
    ASSERT_TRUE(commit_output(file));

    EXPECT_EQ(content, testkit::read_file(target));
    EXPECT_EQ(std::vector<std::string>{"list.xml"}, names_in(dir.path()));
}

TEST(OutputFile, ALinkAtTheTargetIsReplacedByTheFileEvenWithEqualContent)
{
    testkit::temp_dir dir;
    testkit::write_file(dir / "elsewhere.xml", "same");
    // The link text is relative, so it resolves inside the temporary folder.
    fs::create_symlink("elsewhere.xml", dir / "list.xml");
    // Compared through the link, the content is equal. The link must be replaced all the same, and
    // the file it pointed to must keep its own bytes.
    EXPECT_TRUE(write_whole_output((dir / "list.xml").string(), "same"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "list.xml")));
    EXPECT_EQ("same", testkit::read_file(dir / "list.xml"));
    EXPECT_EQ("same", testkit::read_file(dir / "elsewhere.xml"));
}

TEST(OutputFile, AFileGivenUpBeforeItsCommitTakesItsTemporaryFileWithIt)
{
    // Both ways a temporary file comes to be: at once (no old file), and at
    // the first byte that differs from the old file.
    for (const bool old_file : {false, true}) {
        testkit::temp_dir dir;
        const fs::path target = dir / "list.xml";
        if (old_file)
            testkit::write_file(target, "old");
        try {
            // There is no commit in this block. The exception unwinds it, and the destructor of
            // `file` has to remove the temporary file.
            output_file file;
            ASSERT_TRUE(open_output(file, target.string()));
            // With an old file, the first 'n' already differs from the 'o' of "old", so the
            // temporary file exists before the throw in both rounds.
            write_output(file, std::string(2 << 20, 'n'));
            EXPECT_EQ(1u, testkit::temporary_files_below(dir.path()).size()) << old_file;
            throw std::bad_alloc(); // as when the site map's text cannot grow
        } catch (const std::bad_alloc&) {
        }
        EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(dir.path())) << old_file;
        // Without an old file both sides are empty text, so a missing target is never read; the
        // next check covers its absence.
        EXPECT_EQ(old_file ? "old" : "", old_file ? testkit::read_file(target) : std::string()) << old_file;
        EXPECT_EQ(old_file, fs::exists(target)) << old_file;
    }
}

TEST(OutputFile, TargetsRelativeToTheWorkingDirectoryAndAbsoluteOnesAreWrittenAlike)
{
    testkit::temp_dir dir;
    fs::create_directories(dir / "_post/notes");
    // Declared after `dir`, so it is destroyed first, before the temporary folder goes.
    const testkit::working_directory inside(dir.path());
    const std::vector<std::string> targets = {"sitemap.xml", "./search.xml", "_post/mdfiles.xml",
                                              "_post/notes/mdfiles.xml", (dir / "_post/notes/absolute.xml").string()};
    for (const std::string& target : targets) {
        EXPECT_TRUE(write_whole_output(target, "for " + target)) << target;
        // fs::absolute resolves a relative target against the folder and leaves the absolute one
        // as it is.
        EXPECT_EQ("for " + target, testkit::read_file(fs::absolute(target, dir.path()))) << target;
    }
    EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(dir.path()));
}

TEST(OutputFile, AReplacedFileKeepsItsMode)
{
    // None of these is 0644, the usual mode of a new file, so a mode that was not carried over
    // shows. 0444 also checks that a read-only target can be replaced: a rename needs write
    // permission on the folder, not on the file.
    for (const unsigned mode : {0600u, 0640u, 0444u, 0604u}) {
        testkit::temp_dir dir;
        const fs::path target = dir / "list.xml";
        testkit::write_file(target, "old");
        ASSERT_EQ(0, ::chmod(target.c_str(), mode));
        const testkit::file_attributes before = testkit::attributes_of(target);
        EXPECT_TRUE(write_whole_output(target.string(), "new")) << mode;
        EXPECT_EQ("new", testkit::read_file(target)) << mode;
        EXPECT_EQ(before, testkit::attributes_of(target)) << std::oct << mode;
    }
}

} // namespace
