// Runs stopped by SIGINT, SIGTERM or SIGHUP leave no temporary file and end
// with the signal's status; temporary files of runs that died without a
// chance to clean up (SIGKILL, a power cut) go with the next update, and
// those beside search.xml with the next run that writes there.
#include "io_support.hpp"
#include "io/cleanup.hpp"
#include "io/output_file.hpp"

#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

struct signal_row {
    const char* name;
    int number;
};

const signal_row stop_signals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

// In a child of the test: an output file half written, then waiting for the
// signal. Tells the parent through `ready` once the temporary file is there.
[[noreturn]] void write_half_then_wait(const fs::path& root, int ready)
{
    if (::chdir(root.c_str()) != 0)
        ::_exit(120);
    remove_temporaries_on_signals();
    output_file file;
    if (!open_output(file, "_post/list.xml"))
        ::_exit(121);
    write_output(file, std::string(3 << 20, 'n'));
    const char byte = 'r';
    if (::write(ready, &byte, 1) != 1)
        ::_exit(122);
    for (;;)
        ::pause();
}

// An inotify descriptor that hears of every file created in the folders an
// update of write_large_site writes; empty when one cannot be watched.
unique_fd watch_index_folders(const testkit::temp_site& site)
{
    unique_fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    for (const char* folder : {"", "_post", "_post/big", "_post/_tag"}) {
        if (watch && ::inotify_add_watch(watch.get(), (site / folder).c_str(), IN_CREATE) < 0)
            watch.reset();
    }
    return watch;
}

TEST(Signals, AStopSignalDuringAWriteRemovesTheTemporaryFileAndEndsWithTheSignal)
{
    for (const signal_row& row : stop_signals) {
        for (const bool old_file : {false, true}) {
            const std::string shown = std::string(row.name) + (old_file ? ", replacing a file" : ", a new file");
            testkit::temp_dir root;
            fs::create_directories(root / "_post");
            if (old_file)
                testkit::write_file(root / "_post/list.xml", "old");
            int ready[2];
            ASSERT_EQ(0, ::pipe(ready));
            std::fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0)
                write_half_then_wait(root.path(), ready[1]);
            ::close(ready[1]);
            char byte = 0;
            const bool told = ::read(ready[0], &byte, 1) == 1;
            ::close(ready[0]);
            EXPECT_TRUE(told) << shown;
            EXPECT_EQ(1u, testkit::temporary_files_below(root.path()).size()) << shown;

            ::kill(child, row.number);
            int raw = 0;
            ASSERT_EQ(child, ::waitpid(child, &raw, 0));
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == row.number) << shown << ": " << raw;
            EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(root.path())) << shown;
            EXPECT_EQ(old_file, fs::exists(root / "_post/list.xml")) << shown;
            if (old_file)
                EXPECT_EQ("old", testkit::read_file(root / "_post/list.xml")) << shown;
        }
    }
}

TEST(Signals, ASignalIgnoredWhenTheProgramStartsStaysIgnored)
{
    testkit::temp_dir root;
    fs::create_directories(root / "_post");
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGHUP, SIG_IGN); // as nohup starts a program
        write_half_then_wait(root.path(), ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(1, ::read(ready[0], &byte, 1));
    ::close(ready[0]);

    ::kill(child, SIGHUP);
    ::kill(child, SIGTERM); // delivered after SIGHUP, which did nothing
    int raw = 0;
    ASSERT_EQ(child, ::waitpid(child, &raw, 0));
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
    EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(root.path()));
}

// A site large enough that each index file takes a while to write.
void write_large_site(const testkit::temp_site& site)
{
    const std::string title_tail(200, 't');
    for (int i = 0; i < 3000; ++i)
        site.post("_post/big/p" + std::to_string(i) + ".md",
                  "# " + title_tail + "\n> 2020-01-01\n> common t" + std::to_string(i % 300) + "\n");
}

bool is_temporary_name(const char* name)
{
    return temporary_owner(name) != 0;
}

// Watches the folders an update writes in and stops the run (SIGSTOP) as
// soon as one of its temporary files appears. True when the run was stopped
// with that file still there; false when the run ended first.
bool stop_while_a_temporary_is_there(const testkit::temp_site& site, pid_t run, int watch)
{
    for (int polls = 0; polls < 6000; ++polls) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 10) == 1) {
            alignas(inotify_event) char events[8192];
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || !is_temporary_name(event->name))
                    continue;
                ::kill(run, SIGSTOP);
                int raw = 0;
                if (::waitpid(run, &raw, WUNTRACED) != run || !WIFSTOPPED(raw))
                    return false;
                if (!testkit::temporary_files_below(site.path()).empty())
                    return true;
                ::kill(run, SIGCONT);
            }
        }
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(run), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == run)
            return false;
    }
    return false;
}

TEST(Signals, AStopSignalDuringAnUpdateLeavesNoTemporaryFileAndEndsWithTheSignal)
{
    for (const signal_row& row : stop_signals) {
        testkit::temp_site site;
        write_large_site(site);
        fs::create_directories(site / "_post/_tag");
        bool caught = false;
        // Each try runs the update from scratch; the first nearly always
        // finds a file being written.
        for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
            for (const char* index : {"_post/archive.xml", "_post/mdfiles.xml", "_post/big/mdfiles.xml",
                                      "_post/tag.xml", "_post/class.xml", "sitemap.xml"})
                fs::remove(site / index);
            const unique_fd watch = watch_index_folders(site);
            ASSERT_TRUE(watch);
            testkit::background_run run(site.path(), {"update"});
            caught = stop_while_a_temporary_is_there(site, run.pid(), watch.get());
            if (caught) {
                ::kill(run.pid(), row.number);
                ::kill(run.pid(), SIGCONT);
            }
            const auto result = run.wait();
            if (!caught)
                continue;
            EXPECT_EQ(128 + row.number, result.status) << row.name << result.err;
            EXPECT_EQ("", result.err) << row.name;
            EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(site.path())) << row.name;
            EXPECT_FALSE(fs::exists(site / "_post/.mdindex.lock")) << row.name;
            testkit::expect_sound_site(site.path());
        }
        EXPECT_TRUE(caught) << row.name << ": no try found a temporary file to stop the run at";
    }
}

struct leftover_row {
    const char* what;
    std::string name;
    bool removed;
};

// A run killed outright (SIGKILL, a power cut, the out-of-memory killer)
// leaves its temporary files and its lock file, which no live run holds.
TEST(Signals, AfterARunCutShortAnUpdateRemovesItsTemporaryFilesInEveryFolderItWrites)
{
    const std::string live = std::to_string(::getpid());
    const leftover_row rows[] = {
        {"a dead run's", ".mdindex-99999999-1.tmp", true},
        {"a dead run's, larger counter", ".mdindex-99999998-123456789.tmp", true},
        {"a live process's", ".mdindex-" + live + "-1.tmp", false},
        {"not a temporary name: suffix", ".mdindex-99999999-1.tmpx", false},
        {"not a temporary name: no counter", ".mdindex-99999999.tmp", false},
        {"not a temporary name: letters", ".mdindex-abc-1.tmp", false},
        {"not a temporary name: process 0", ".mdindex-0-1.tmp", false},
    };
    const std::vector<std::string> folders = {"", "_post/", "_post/notes/", "_post/_tag/"};
    testkit::temp_site site;
    site.post("_post/notes/a.md", "# a\n> 2020-01-01\n> x\n");
    fs::create_directories(site / "_post/_tag");
    for (const std::string& folder : folders)
        for (const leftover_row& row : rows)
            testkit::write_file(site / (folder + row.name), "left over");
    testkit::write_file(site / "_post/.mdindex.lock", "");

    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, run.status) << run.err;
    for (const std::string& folder : folders)
        for (const leftover_row& row : rows)
            EXPECT_EQ(!row.removed, fs::exists(site / (folder + row.name))) << row.what << " in " << folder;
}

TEST(Signals, AnUpdateRemovesDeadRunsTemporaryFilesWhereverItWalks)
{
    testkit::temp_site site;
    site.post("_post/notes/a.md", "# a\n> 2020-01-01\n> x\n");
    // No lock file is left: whatever left these (an older version, a run
    // killed while another held the lock) is cleared all the same.
    testkit::write_file(site / "_post/notes/.mdindex-99999999-1.tmp", "left over");
    testkit::write_file(site / ".mdindex-99999999-1.tmp", "left over");

    const auto run = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_FALSE(fs::exists(site / ".mdindex-99999999-1.tmp"));
    EXPECT_FALSE(fs::exists(site / "_post/notes/.mdindex-99999999-1.tmp"));
}

TEST(Signals, AnUpdateKilledOutrightIsClearedUpByTheNextOne)
{
    testkit::temp_site site;
    write_large_site(site);
    fs::create_directories(site / "_post/_tag");
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        const unique_fd watch = watch_index_folders(site);
        ASSERT_TRUE(watch);
        testkit::background_run run(site.path(), {"update"});
        caught = stop_while_a_temporary_is_there(site, run.pid(), watch.get());
        if (caught)
            ::kill(run.pid(), SIGKILL);
        const auto killed = run.wait();
        if (caught)
            EXPECT_EQ(128 + SIGKILL, killed.status);
        else
            for (const char* index : {"_post/archive.xml", "_post/mdfiles.xml", "sitemap.xml"})
                fs::remove(site / index);
    }
    ASSERT_TRUE(caught) << "no try found a temporary file to kill the run at";
    EXPECT_FALSE(testkit::temporary_files_below(site.path()).empty());
    EXPECT_TRUE(fs::exists(site / "_post/.mdindex.lock"));

    const auto next = testkit::run_bounded(site.path(), {"update"});
    EXPECT_EQ(1, next.status) << next.err;
    EXPECT_EQ(std::vector<std::string>{}, testkit::temporary_files_below(site.path()));
    EXPECT_FALSE(fs::exists(site / "_post/.mdindex.lock"));
    testkit::expect_sound_site(site.path());
}

TEST(Signals, ASearchRemovesTheTemporaryFilesOfDeadRunsBesideSearchXml)
{
    testkit::temp_site site;
    site.post("_post/notes/a.md", "# a\n> 2020-01-01\n> x\n");
    const std::string live = ".mdindex-" + std::to_string(::getpid()) + "-1.tmp";
    testkit::write_file(site / ".mdindex-99999999-1.tmp", "left over");
    testkit::write_file(site / live, "a live process's");

    const auto run = testkit::run_bounded(site.path(), {"search", "a"});
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_FALSE(fs::exists(site / ".mdindex-99999999-1.tmp"));
    EXPECT_TRUE(fs::exists(site / live));
}

} // namespace
