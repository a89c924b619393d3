// Many threads and one give the same bytes: an update and a search over a
// tree whose posts are nearly all in one deep folder (the folder is listed
// once, its posts examined in many tasks), and a search over every kind of
// keyword, hits in walk order.
#include "robustness.hpp"
#include "test_support.hpp"

namespace {

namespace fs = testkit::fs;

struct DeepFolder : testing::Test {
    testkit::temp_site site;

    void SetUp() override
    {
        const std::string deep = "_post/main/a/b/c/d/e/f/";
        for (int i = 0; i < 3000; ++i) {
            const std::string n = std::to_string(i);
            site.post(deep + "post " + n + ".md",
                      "# t\n> 2020-01-" + std::to_string(10 + i % 20) + "\n> tag" + std::to_string(i % 40) +
                          " all\nline " + n + "\n" + (i % 7 == 0 ? "needle\n" : "hay\n"));
            fs::last_write_time(site / (deep + "post " + n + ".md"), 1600000000 + i % 50);
        }
        site.post("_post/main/top.md", "# t\n> 2021-01-01\n> top\nneedle\n");
        site.post("_post/loose.md", "# t\n> 2019-01-01\n> loose\nhay\n");
    }

    // search.xml without its time line, which differs from run to run.
    std::string search_without_time(const std::string& keyword, void (*threads)())
    {
        const auto run = testkit::run_bounded(site.path(), {"search", keyword}, threads);
        EXPECT_EQ(1, run.status) << run.err;
        std::string text = testkit::read_file(site / "search.xml");
        const auto begin = text.find("\t<time>");
        return text.erase(begin, text.find('\n', begin) - begin);
    }
};

TEST_F(DeepFolder, UpdateOnEightThreadsWritesWhatOneThreadWrites)
{
    const auto run = testkit::run_bounded(site.path(), {"update"}, testkit::on_eight_threads);
    ASSERT_EQ(1, run.status) << run.err;
    EXPECT_EQ(3000u + 1, testkit::listed_paths(testkit::read_file(site / "_post/main/mdfiles.xml")).size());
    testkit::expect_same_files_on_one_thread(site.path());
}

TEST_F(DeepFolder, SearchOnEightThreadsFindsWhatOneThreadFinds)
{
    for (const char* keyword : {"needle", "^line 1[0-9]*$", "\\(l\\)ine 2\\1*", "x\\|hay", "[[:digit:]]\\{3\\}", ""}) {
        const std::string single = search_without_time(keyword, testkit::on_one_thread);
        EXPECT_EQ(single, search_without_time(keyword, testkit::on_eight_threads)) << keyword;
        EXPECT_NE("0", testkit::count_of(single)) << keyword;
    }
}

} // namespace
