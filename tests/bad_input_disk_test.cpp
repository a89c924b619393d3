// Writes that fail half way, as on a full disk: past a file-size limit
// (EFBIG) and, where the test may mount one, on a small tmpfs (ENOSPC).
// After such a run every index file must be either the one before it or the
// complete new one, every failed file named on standard error, and no
// temporary file left behind.
#include "robustness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

constexpr rlim_t size_limit = 16 * 1024;

void limit_file_size()
{
    const struct rlimit limit {
        size_limit, size_limit
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        ::_exit(124);
}

void limit_file_size_ignoring_the_signal()
{
    std::signal(SIGXFSZ, SIG_IGN);
    limit_file_size();
}

// Two versions of one site. The second one changes every post's header and
// adds a class, so that nearly every index file changes. The class "big" and
// the tag "common" make list files and a site map larger than size_limit;
// the one-post lists stay far below it.
void write_version(const fs::path& root, int version)
{
    const std::string date = version == 1 ? "2019-05-05" : "2020-06-06";
    for (int i = 0; i < 300; ++i) {
        const fs::path post = root / ("_post/big/p" + std::to_string(i) + ".md");
        fs::create_directories(post.parent_path());
        testkit::write_file(post, "# p\n> " + date + "\n> common t" + std::to_string(i) + "\nbody\n");
        fs::last_write_time(post, 1600000000 + i);
    }
    fs::create_directories(root / "_post/small");
    testkit::write_file(root / "_post/small/a.md", "# a\n> " + date + "\n> alone\n");
    fs::last_write_time(root / "_post/small/a.md", 1500000000);
    if (version == 2) {
        fs::create_directories(root / "_post/extra");
        testkit::write_file(root / "_post/extra/e.md", "# e\n> " + date + "\n> common extra\n");
        fs::last_write_time(root / "_post/extra/e.md", 1400000000);
    }
}

bool is_index_file(const std::string& relative)
{
    return relative != "config.xml" && relative.size() > 4 &&
           relative.compare(relative.size() - 4, 4, ".xml") == 0;
}

// The paths that standard error names as failed, each line checked for the reason.
std::set<std::string> failed_files(const std::string& err, const std::string& reason)
{
    std::set<std::string> named;
    for (const std::string& line : testkit::lines_of(err)) {
        const std::string prefix = "mdindex: ";
        const auto path_end = line.find(": ", prefix.size());
        EXPECT_EQ(0u, line.find(prefix)) << line;
        EXPECT_NE(std::string::npos, path_end) << line;
        EXPECT_TRUE(line.size() >= reason.size() &&
                    line.compare(line.size() - reason.size(), reason.size(), reason) == 0)
            << line;
        if (path_end != std::string::npos)
            named.insert(line.substr(prefix.size(), path_end - prefix.size()));
    }
    return named;
}

// The whole check of a run whose writes failed half way, given the site
// before it, after it and after a run that could write everything.
void expect_old_or_new(const testkit::tree_snapshot& old_site, const testkit::tree_snapshot& failed_site,
                       const testkit::tree_snapshot& new_site, const std::set<std::string>& named)
{
    std::set<std::string> differing;
    for (const auto& [path, bytes] : new_site) {
        if (!is_index_file(path)) {
            EXPECT_EQ(1u, failed_site.count(path)) << path << " was lost";
            continue;
        }
        const auto failed = failed_site.find(path);
        if (failed != failed_site.end() && failed->second == bytes)
            continue;
        differing.insert(path);
        const auto old = old_site.find(path);
        if (old == old_site.end())
            EXPECT_EQ(failed_site.end(), failed) << path << " is there but is neither old nor new";
        else if (failed == failed_site.end())
            ADD_FAILURE() << path << " was lost";
        else
            EXPECT_EQ(old->second, failed->second) << path << " is neither the old file nor the new one";
    }
    for (const auto& [path, bytes] : failed_site)
        EXPECT_TRUE(new_site.count(path) == 1) << path << " should not be there";
    EXPECT_EQ(named, differing) << "the files named on standard error are not the ones that failed";
}

struct FailedWrites : testing::Test {
    void SetUp() override { ::setenv("TZ", "UTC", 1); }
};

TEST_F(FailedWrites, PastAFileSizeLimitKeepOldFilesAndWriteTheRestWhole)
{
    for (void (*limit)() : {limit_file_size_ignoring_the_signal, limit_file_size}) {
        const bool ignored = limit == limit_file_size_ignoring_the_signal;
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored before the run" : "SIGXFSZ left to mdindex");
        testkit::temp_site site;
        write_version(site.path(), 1);
        ASSERT_EQ(1, testkit::run_bounded(site.path(), {"update"}).status);
        testkit::expect_sound_site(site.path());
        const auto old_site = testkit::snapshot(site.path());
        write_version(site.path(), 2);

        const auto run = testkit::run_bounded(site.path(), {"update"}, limit);
        EXPECT_EQ(3, run.status) << run.err;
        EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
        const auto named = failed_files(run.err, ": write failed: File too large");
        const auto failed_site = testkit::snapshot(site.path());
        testkit::expect_sound_site(site.path());

        const auto full = testkit::run_bounded(site.path(), {"update"});
        ASSERT_EQ(1, full.status) << full.err;
        testkit::expect_sound_site(site.path());
        const auto new_site = testkit::snapshot(site.path());
        expect_old_or_new(old_site, failed_site, new_site, named);
        // The limit took some files and spared others.
        for (const char* large : {"_post/archive.xml", "_post/mdfiles.xml", "_post/big/mdfiles.xml",
                                  "_post/_tag/common.xml", "sitemap.xml"})
            EXPECT_EQ(1u, named.count(large)) << large;
        for (const char* small : {"_post/class.xml", "_post/tag.xml", "_post/small/mdfiles.xml",
                                  "_post/extra/mdfiles.xml", "_post/_tag/t7.xml", "_post/_tag/extra.xml"})
            EXPECT_EQ(new_site.at(small), failed_site.at(small)) << small;
    }
}

// A mount namespace of the test's own keeps the tmpfs out of everyone else's
// sight and takes it away when the test process ends, however it ends.
bool mount_small_tmpfs(const fs::path& where, std::size_t bytes, std::string& why_not)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        why_not = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_not = std::string("making mounts private: ") + std::strerror(errno);
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_not = std::string("mount -t tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::uintmax_t free_bytes(const fs::path& where)
{
    struct statvfs info {};
    if (::statvfs(where.c_str(), &info) != 0)
        return 0;
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

TEST_F(FailedWrites, OnAFullFileSystemKeepOldFilesAndWriteTheRestWhole)
{
    testkit::temp_dir mount_point;
    std::string why_not;
    if (!mount_small_tmpfs(mount_point.path(), 4 * 1024 * 1024, why_not))
        GTEST_SKIP() << "cannot mount a tmpfs here (" << why_not << ")";
    struct unmount_at_end {
        fs::path where;
        ~unmount_at_end() { ::umount2(where.c_str(), MNT_DETACH); }
    } unmount{mount_point.path()};
    const fs::path root = mount_point.path();
    testkit::write_file(root / "config.xml", "<config><url>https://site.example/</url></config>\n");
    write_version(root, 1);
    ASSERT_EQ(1, testkit::run_bounded(root, {"update"}).status);
    testkit::expect_sound_site(root);
    const auto old_site = testkit::snapshot(root);
    write_version(root, 2);

    // Leave room for the small files only; filler lives outside the site folders.
    const std::uintmax_t room = 24 * 1024;
    const std::uintmax_t free_now = free_bytes(root);
    ASSERT_GT(free_now, room);
    {
        std::FILE* filler = std::fopen((root / "filler").c_str(), "wb");
        ASSERT_NE(nullptr, filler);
        const std::string block(4096, 'f');
        for (std::uintmax_t written = 0; written + block.size() <= free_now - room; written += block.size())
            std::fwrite(block.data(), 1, block.size(), filler);
        std::fclose(filler);
    }

    const auto run = testkit::run_bounded(root, {"update"});
    EXPECT_EQ(3, run.status) << run.err;
    EXPECT_TRUE(testkit::output_ends_with_completion(run.out));
    const auto named = failed_files(run.err, " failed: No space left on device");
    EXPECT_FALSE(named.empty());
    auto failed_site = testkit::snapshot(root);
    testkit::expect_sound_site(root);

    fs::remove(root / "filler");
    failed_site.erase("filler");
    const auto full = testkit::run_bounded(root, {"update"});
    ASSERT_EQ(1, full.status) << full.err;
    testkit::expect_sound_site(root);
    expect_old_or_new(old_site, failed_site, testkit::snapshot(root), named);
}

} // namespace
