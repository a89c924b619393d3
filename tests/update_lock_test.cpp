// Updates of one site run one at a time, each on the tree as it stands when
// its turn comes; searches take no lock. Under any descriptor limit an update
// completes with the files an unlimited run writes, or stops having changed
// nothing.
#include "io_support.hpp"
#include "io/site_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

const std::string post_text = "# a\n> 2020-01-01\n> x\n";

// The test itself holds the lock, as a long update would.
unique_fd hold_the_lock(const testkit::temp_site& site)
{
    unique_fd fd(::open((site / std::string(update_lock_path)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    EXPECT_TRUE(fd);
    EXPECT_EQ(0, ::flock(fd.get(), LOCK_EX));
    return fd;
}

TEST(UpdateLock, OverlappingUpdatesRunOneAfterTheOtherOnTheTreeAsItThenStands)
{
    testkit::temp_site site;
    site.post("_post/notes/a.md", post_text);
    unique_fd held = hold_the_lock(site);

    testkit::background_run first(site.path(), {"update"});
    ASSERT_TRUE(testkit::waits_for_a_lock(first.pid(), 30));
    testkit::background_run second(site.path(), {"update"});
    ASSERT_TRUE(testkit::waits_for_a_lock(second.pid(), 30));
    // Neither has written anything while it waits.
    EXPECT_FALSE(fs::exists(site / "_post/mdfiles.xml"));
    site.post("_post/notes/late.md", post_text);
    held.reset();

    for (testkit::background_run* run : {&first, &second}) {
        const auto result = run->wait();
        EXPECT_EQ(1, result.status) << result.err;
        EXPECT_TRUE(testkit::output_ends_with_completion(result.out));
        EXPECT_EQ("", result.err);
    }
    const std::vector<std::string> both = {"_post/notes/late.md", "_post/notes/a.md"};
    auto listed = testkit::listed_paths(testkit::read_file(site / "_post/notes/mdfiles.xml"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"_post/notes/a.md", "_post/notes/late.md"}), listed);
    EXPECT_FALSE(fs::exists(site / std::string(update_lock_path)));
    testkit::expect_sound_site(site.path());
}

TEST(UpdateLock, ASearchTakesNoLock)
{
    testkit::temp_site site;
    site.post("_post/notes/a.md", post_text);
    const unique_fd held = hold_the_lock(site);
    const auto run = testkit::run_bounded(site.path(), {"search", "a"});
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_EQ("1", testkit::count_of(testkit::read_file(site / "search.xml")));
}

struct lock_file_row {
    const char* what;
    void (*make)(const fs::path& lock, const fs::path& elsewhere);
    const char* reason;
};

TEST(UpdateLock, ALockFileThatIsNoPlainFileStopsTheUpdateBeforeItWrites)
{
    const lock_file_row rows[] = {
        {"a link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); },
         "cannot open the update lock: Too many levels of symbolic links"},
        {"a named pipe", [](const fs::path& lock, const fs::path&) { testkit::make_fifo(lock); },
         "cannot lock: not a regular file"},
    };
    for (const lock_file_row& row : rows) {
        testkit::temp_dir elsewhere;
        testkit::write_file(elsewhere / "file", "someone else's");
        testkit::temp_site site;
        site.post("_post/notes/a.md", post_text);
        fs::create_directories(site / "_post/_tag");
        row.make(site / std::string(update_lock_path), elsewhere / "file");
        const auto before = testkit::snapshot(site.path());

        const auto run = testkit::run_bounded(site.path(), {"update"});
        EXPECT_EQ(2, run.status) << row.what;
        EXPECT_EQ("", run.out) << row.what;
        EXPECT_EQ("mdindex: " + std::string(update_lock_path) + ": " + row.reason + "\n", run.err) << row.what;
        EXPECT_EQ(before, testkit::snapshot(site.path())) << row.what;
        EXPECT_EQ("someone else's", testkit::read_file(elsewhere / "file")) << row.what;
    }
}

// One version of a site, the same bytes and times wherever it is made.
// Posts in _post/ and one level of classes: the scan then needs no more
// descriptors than the writes, so the limits tried here are the writes'.
void write_site(const fs::path& root, int version)
{
    testkit::write_file(root / "config.xml", "<config><url>https://a.example/</url></config>\n");
    for (int i = 0; i < 40; ++i) {
        const std::string folder = i % 5 == 0 ? "_post/" : "_post/c" + std::to_string(i % 4) + "/";
        const fs::path post = root / (folder + "p" + std::to_string(i) + ".md");
        fs::create_directories(post.parent_path());
        testkit::write_file(post, "# p\n> 2020-0" + std::to_string(version) + "-01\n> t" + std::to_string(i % 5) +
                                      " v" + std::to_string(version) + "\n");
        fs::last_write_time(post, 1600000000 + i);
    }
}

TEST(UpdateLock, UnderAnyDescriptorLimitAnUpdateCompletesWhollyOrChangesNothing)
{
    ::setenv("TZ", "UTC", 1);
    testkit::temp_dir unlimited;
    write_site(unlimited.path(), 1);
    ASSERT_EQ(1, testkit::run_bounded(unlimited.path(), {"update"}).status);
    write_site(unlimited.path(), 2);
    ASSERT_EQ(1, testkit::run_bounded(unlimited.path(), {"update"}).status);
    const auto complete = testkit::snapshot(unlimited.path());

    bool some_completed = false;
    // Below 4 the dynamic loader itself cannot start the program, and below
    // 5 the sanitizers' runtime of the checked build cannot.
    for (unsigned limit = 5; limit <= 16; ++limit) {
        testkit::temp_dir site;
        write_site(site.path(), 1);
        ASSERT_EQ(1, testkit::run_bounded(site.path(), {"update"}).status);
        write_site(site.path(), 2);
        const auto before = testkit::snapshot(site.path());

        const auto run = testkit::run_with_descriptor_limit(site.path(), {"update"}, limit);
        const auto after = testkit::snapshot(site.path());
        if (run.status == 1) {
            some_completed = true;
            EXPECT_EQ("", run.err) << limit;
            EXPECT_TRUE(after == complete) << "limit " << limit << ": not the files of an unlimited run";
        } else {
            EXPECT_EQ(2, run.status) << limit << run.err;
            EXPECT_EQ(1u, testkit::lines_of(run.err).size()) << limit << run.err;
            EXPECT_EQ(0u, run.err.find("mdindex: ")) << limit << run.err;
            EXPECT_TRUE(after == before) << "limit " << limit << ": a stopped run changed files";
        }
        EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(site.path())) << limit;
    }
    EXPECT_TRUE(some_completed);
}

} // namespace
