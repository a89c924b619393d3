// An update or a search under a low descriptor limit either does exactly
// what it does without one, or stops with status 2 and changes nothing: a
// post the process had no descriptor for is never listed without its header.
#include "robustness.hpp"
#include "test_support.hpp"

#include <sys/resource.h>

namespace {

namespace fs = testkit::fs;

// The limit the next child takes; read in the child, which has a copy.
rlim_t descriptor_limit = 0;

void limit_descriptors()
{
    const struct rlimit limit{descriptor_limit, descriptor_limit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void fill_site(const testkit::temp_site& site)
{
    for (int i = 0; i < 600; ++i) {
        const std::string n = std::to_string(i);
        const std::string folder = "_post/m" + std::to_string(i % 3) + "/s" + std::to_string(i % 5) + "/d" +
                                   std::to_string(i % 2) + "/";
        site.post(folder + "p" + n + ".md", "# t\n> 2020-02-" + std::to_string(10 + i % 9) + "\n> t" +
                                                std::to_string(i % 30) + "\nneedle " + n + "\n");
        fs::last_write_time(site / (folder + "p" + n + ".md"), 1600000000 + i);
    }
}

TEST(DescriptorLimit, AnUpdateCompletesAsWithoutALimitOrChangesNothing)
{
    testkit::temp_site unlimited;
    fill_site(unlimited);
    ASSERT_EQ(1, testkit::run_bounded(unlimited.path(), {"update"}).status);
    auto expected = testkit::snapshot(unlimited.path());

    for (const rlim_t limit : {8, 10, 12, 16, 32, 64}) {
        testkit::temp_site site;
        fill_site(site);
        // An earlier run's files, which a stopped run must leave as they are.
        testkit::write_file(site / "_post/mdfiles.xml", "earlier");
        const auto before = testkit::snapshot(site.path());
        descriptor_limit = limit;
        const auto run = testkit::run_bounded(site.path(), {"update"}, limit_descriptors);
        if (run.status == 2) {
            EXPECT_EQ(before, testkit::snapshot(site.path())) << "limit " << limit;
            EXPECT_EQ("", run.out) << "limit " << limit;
            EXPECT_EQ(1u, testkit::lines_of(run.err).size()) << "limit " << limit << ": " << run.err;
            continue;
        }
        EXPECT_EQ(1, run.status) << "limit " << limit << ": " << run.err;
        EXPECT_TRUE(testkit::output_ends_with_completion(run.out)) << "limit " << limit;
        EXPECT_EQ("", run.err) << "limit " << limit;
        EXPECT_EQ(expected, testkit::snapshot(site.path())) << "limit " << limit;
    }
}

TEST(DescriptorLimit, ASearchFindsWhatItFindsWithoutALimitOrKeepsSearchXml)
{
    testkit::temp_site site;
    fill_site(site);
    ASSERT_EQ(1, testkit::run_bounded(site.path(), {"search", "needle 1"}).status);
    const std::string expected_hits = testkit::count_of(testkit::read_file(site / "search.xml"));
    ASSERT_EQ("111", expected_hits);

    for (const rlim_t limit : {8, 12, 32}) {
        testkit::write_file(site / "search.xml", "earlier");
        descriptor_limit = limit;
        const auto run = testkit::run_bounded(site.path(), {"search", "needle 1"}, limit_descriptors);
        if (run.status == 2) {
            EXPECT_EQ("earlier", testkit::read_file(site / "search.xml")) << "limit " << limit;
            EXPECT_EQ(1u, testkit::lines_of(run.err).size()) << "limit " << limit << ": " << run.err;
            continue;
        }
        EXPECT_EQ(1, run.status) << "limit " << limit << ": " << run.err;
        EXPECT_EQ("", run.err) << "limit " << limit;
        EXPECT_EQ(expected_hits, testkit::count_of(testkit::read_file(site / "search.xml"))) << "limit " << limit;
    }
}

} // namespace
