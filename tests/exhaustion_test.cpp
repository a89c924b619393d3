// A machine that runs short: under a task limit (no thread can be made) or
// an address-space limit an update or a search does what it does without
// one, or stops with status 2 and one line, changing nothing; it never
// aborts. A matcher that runs out of memory stops the search: no "no hits".
#include "io/memory_budget.hpp"
#include "robustness.hpp"
#include "test_support.hpp"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

// The memory budgets are not set under the sanitizers (see memory_budget.hpp).
constexpr bool sanitized = built_with_shadow_memory;

// A user of its own, so the task count is this run's alone whatever else
// runs on the machine (a task limit binds no root process).
constexpr unsigned task_limited_id = 61723;

// The limits the next child takes; read in the child, which has a copy.
rlim_t address_space = 0;
rlim_t tasks = 0;

void apply_limits()
{
    if (address_space != 0) {
        const struct rlimit limit{address_space, address_space};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    if (tasks != 0) {
        const struct rlimit limit{tasks, tasks};
        if (::setgroups(0, nullptr) != 0 || ::setgid(task_limited_id) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0 ||
            ::setuid(task_limited_id) != 0)
            ::_exit(125);
    }
}

void fill_site(const testkit::temp_site& site)
{
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        const std::string path = "_post/m" + std::to_string(i % 3) + "/s" + std::to_string(i % 4) + "/p" + n + ".md";
        site.post(path, "# t\n> 2020-02-" + std::to_string(10 + i % 9) + "\n> t" + std::to_string(i % 20) +
                            "\nneedle " + n + "\n");
        fs::last_write_time(site / path, 1600000000 + i);
    }
}

void hand_to(const fs::path& root, unsigned id)
{
    const std::string owner = std::to_string(id) + ":" + std::to_string(id);
    ASSERT_EQ(0, std::system(("chown -R " + owner + " " + testkit::shell_quote(root.string())).c_str()));
}

struct limit_row {
    const char* what;
    rlim_t address_space;
    rlim_t tasks;
};

const limit_row limit_rows[] = {
    {"no thread can be made", 0, 1},
    {"64 MB of address space", 64 << 20, 0},
    {"32 MB of address space", 32 << 20, 0},
    {"16 MB of address space", 16 << 20, 0},
};

TEST(Exhaustion, UnderTaskAndMemoryLimitsARunDoesItsWorkOrStopsInOneLine)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
    testkit::temp_site unlimited;
    fill_site(unlimited);
    ASSERT_EQ(1, testkit::run_bounded(unlimited.path(), {"update"}).status);
    auto expected = testkit::snapshot(unlimited.path());
    const auto search = testkit::run_bounded(unlimited.path(), {"search", "ne\\(e\\)dl"});
    ASSERT_EQ(1, search.status) << search.err;
    const auto expected_hits = testkit::search_hits(testkit::read_file(unlimited / "search.xml"));
    ASSERT_EQ(300u, expected_hits.size());

    for (const limit_row& row : limit_rows) {
        for (const std::vector<std::string> args : {std::vector<std::string>{"update"},
                                                    std::vector<std::string>{"search", "ne\\(e\\)dl"}}) {
            const std::string what = std::string(row.what) + ", " + args[0];
            testkit::temp_site site;
            fill_site(site);
            testkit::write_file(site / "_post/mdfiles.xml", "earlier");
            testkit::write_file(site / "search.xml", "earlier");
            if (row.tasks != 0)
                hand_to(site.path(), task_limited_id);
            const auto before = testkit::snapshot(site.path());
            address_space = row.address_space;
            tasks = row.tasks;
            const auto run = testkit::run_bounded(site.path(), args, apply_limits);
            if (run.status == 2) {
                EXPECT_TRUE(before == testkit::snapshot(site.path())) << what << ": files changed";
                EXPECT_EQ("", run.out) << what;
                ASSERT_EQ(1u, testkit::lines_of(run.err).size()) << what << ": " << run.err;
                EXPECT_EQ(0u, run.err.rfind("mdindex: ", 0)) << what << ": " << run.err;
                continue;
            }
            ASSERT_EQ(1, run.status) << what << ": " << run.err;
            EXPECT_EQ("", run.err) << what;
            if (args[0] == "update") {
                EXPECT_TRUE(testkit::output_ends_with_completion(run.out)) << what;
                auto written = testkit::snapshot(site.path());
                written.erase("search.xml");
                EXPECT_TRUE(expected == written) << what << ": not the files an unlimited update writes";
            } else {
                EXPECT_EQ(expected_hits, testkit::search_hits(testkit::read_file(site / "search.xml"))) << what;
            }
        }
    }
}

// glibc's regexec tells a match that ran out of memory only by errno; a
// back-reference on a 1 MB line grows past any small limit.
TEST(Exhaustion, AMatcherOutOfMemoryStopsTheSearchAndKeepsTheLastResult)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
    testkit::temp_site site;
    site.post("_post/c/long.md", "# t\n> d\n> a\n" + std::string(1 << 20, 'a') + "t\n");
    site.post("_post/c/short.md", "# t\n> d\n> a\naat\n");
    testkit::write_file(site / "search.xml", "earlier");
    const std::string keyword = "\\(\\(.\\)*\\)*\\1\\2t";
    for (const rlim_t limit : {rlim_t{96} << 20, rlim_t{192} << 20}) {
        address_space = limit;
        tasks = 0;
        const auto run = testkit::run_bounded(site.path(), {"search", keyword}, apply_limits);
        EXPECT_EQ(2, run.status) << limit;
        EXPECT_EQ("", run.out) << limit;
        EXPECT_EQ("mdindex: search: " + keyword + ": out of memory while matching\n", run.err) << limit;
        EXPECT_EQ("earlier", testkit::read_file(site / "search.xml")) << limit;
    }
}

} // namespace
