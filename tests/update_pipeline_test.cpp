// The update run (headers read during the walk, the orderings as post
// orders, item lines rendered once, unchanged files left in place) against
// the reference update written from the rules alone, on a generated tree of
// 20,000 posts.
#include "reference_update.hpp"
#include "robustness.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = testkit::fs;

std::string pick(std::mt19937& rng, const std::vector<std::string>& from)
{
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

std::string header_of(std::mt19937& rng, const std::vector<std::string>& dates,
                      const std::vector<std::string>& tags)
{
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
    if (kind == 0)
        return "no header at all\n";
    std::string tag_line;
    const int count = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int t = 0; t < count; ++t)
        tag_line += (t == 0 ? "" : t % 2 ? ", " : " ") + pick(rng, tags);
    const char* end = kind == 1 ? "\r\n" : "\n";
    return std::string("# title") + end + "> " + pick(rng, dates) + end + "> " + tag_line + end +
           "\nbody text\n";
}

// Classes three deep, posts at every depth, names with characters that need
// escaping, a few names with a backslash, and modification times from a
// small pool of seconds, as after a checkout.
void generate_site(const fs::path& root, std::size_t posts)
{
    std::mt19937 rng(4242);
    std::vector<std::string> folders = {"_post", "_post/_tag"};
    for (int m = 0; m < 12; ++m) {
        const std::string main = "_post/" + std::string(m == 3 ? "tips & tricks" : "class") + std::to_string(m);
        folders.push_back(main);
        for (int s = 0; s < 4; ++s) {
            const std::string sub = main + "/" + (s == 2 ? "back\\slash" : "sub" + std::to_string(s));
            folders.push_back(sub);
            for (int t = 0; t < 2; ++t)
                folders.push_back(sub + "/deep" + std::to_string(t));
        }
    }
    for (const std::string& folder : folders)
        fs::create_directories(root / folder);
    std::vector<std::string> dates = {"", "2019-01-01", "2019-01-01 ", "2020-02-29"};
    for (int d = 0; d < 40; ++d)
        dates.push_back("20" + std::to_string(10 + d % 10) + "-0" + std::to_string(1 + d % 9) + "-1" +
                        std::to_string(d % 10));
    std::vector<std::string> tags = {"linux", "c++", "a&b", "\xE6\xA0\x87\xE7\xAD\xBE", "x/y", ""};
    for (int t = 0; t < 200; ++t)
        tags.push_back("tag" + std::to_string(t));
    for (std::size_t i = 0; i < posts; ++i) {
        const std::string folder = i % 20 == 0 ? "_post" : pick(rng, folders);
        const std::string name = (i % 997 == 0 ? "odd\\name" : "post <" ) + std::to_string(i) + ".md";
        const fs::path file = root / folder / name;
        testkit::write_file(file, header_of(rng, dates, tags));
        const std::time_t second = 1600000000 + std::uniform_int_distribution<int>(0, 30)(rng);
        const struct timespec times[2] = {{second, 0}, {second, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    testkit::write_file(root / "config.xml", "<config><url>https://site.example/</url></config>");
}

TEST(UpdatePipeline, WritesWhatTheReferenceUpdateWrites)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    testkit::temp_dir work;
    generate_site(work / "fast", 20000);
    ASSERT_EQ(0, std::system(("cp -a " + testkit::shell_quote((work / "fast").string()) + " " +
                              testkit::shell_quote((work / "plain").string()))
                                 .c_str()));

    const fs::path old_dir = fs::current_path();
    fs::current_path(work / "plain");
    const std::string plain_out = testkit::reference_update();
    fs::current_path(old_dir);

    const auto fast = testkit::run_mdindex(work / "fast", {"update"}, [] {
        ::setenv("TZ", "UTC", 1);
        testkit::on_eight_threads();
    });
    ASSERT_EQ(1, fast.status) << fast.err;
    // Warnings only: the posts whose post path names no file, those without
    // a date, and the tag "x/y", which gets no list file.
    std::string err = fast.err;
    EXPECT_EQ(testkit::occurrences(plain_out, "\n"), testkit::take_lines_with(err, ": warning: cannot open: ").size());
    EXPECT_EQ(1u, testkit::take_lines_with(err, ": warning: no date in its header, nor in those of").size());
    EXPECT_EQ(1u, testkit::take_lines_with(err, ": warning: the tag \"x/y\" gets no list file").size());
    EXPECT_EQ("", err);
    // The posts whose post path names no file report it, as the plain run does.
    EXPECT_NE("", plain_out);
    EXPECT_EQ(plain_out, fast.out.substr(0, fast.out.rfind("更新完成")));

    const auto plain_files = testkit::snapshot(work / "plain");
    EXPECT_GT(plain_files.size(), 20000u + 200u);
    const auto compare = [&](const char* what) {
        const auto fast_files = testkit::snapshot(work / "fast");
        ASSERT_EQ(plain_files.size(), fast_files.size()) << what;
        for (const auto& [path, bytes] : plain_files) {
            const auto found = fast_files.find(path);
            ASSERT_TRUE(found != fast_files.end()) << what << ": " << path << " missing";
            ASSERT_EQ("", testkit::first_difference(bytes, found->second)) << what << ": " << path;
        }
    };
    compare("first run");
    testkit::expect_same_files_on_one_thread(work / "fast");

    // A second run finds every file as it would write it.
    ASSERT_EQ(1, testkit::run_mdindex(work / "fast", {"update"}, [] { ::setenv("TZ", "UTC", 1); }).status);
    compare("second run");
}

} // namespace
