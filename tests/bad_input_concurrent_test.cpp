// A reader of the index files, as the web front end is, while update runs
// rewrite them: every read must find a whole, well-formed file, never a
// missing, partial or mixed one.
#include "expected_lists.hpp"
#include "robustness.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = testkit::fs;

const std::string index_head = testkit::xml_declaration + "<data>\n";
const std::string sitemap_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A quick check that a read got one whole file; xmllint checks them at the end.
std::string fault_in(const std::string& file, const std::string& text)
{
    if (file == "sitemap.xml") {
        if (text.rfind(sitemap_head, 0) != 0 || !ends_with(text, "\n</urlset>"))
            return "head or end missing";
        return testkit::occurrences(text, "\t<url>\n") == testkit::occurrences(text, "\t</url>\n")
                   ? ""
                   : "unbalanced <url>";
    }
    if (text.rfind(index_head, 0) != 0 || !ends_with(text, "\n</data>"))
        return "head or end missing";
    if (file == "_post/class.xml")
        return testkit::occurrences(text, "\t<class>\n") == testkit::occurrences(text, "\t</class>\n")
                   ? ""
                   : "unbalanced <class>";
    const std::size_t items = testkit::occurrences(text, "<item ");
    if (items != testkit::occurrences(text, "</item>\n"))
        return "unbalanced <item>";
    if (file == "_post/tag.xml")
        return "";
    const auto count_at = text.find("<num>") + 5;
    const std::string count = text.substr(count_at, text.find("</num>", count_at) - count_at);
    return count == std::to_string(items)
               ? ""
               : "<num> is " + count + " but there are " + std::to_string(items) + " items";
}

// Long post names make long item lines, so each list file takes many writes.
std::string post_name(int i)
{
    return "post-" + std::to_string(i) + "-" + std::string(150, 'n') + ".md";
}

TEST(ConcurrentReader, NeverSeesAPartialOrMalformedIndexFile)
{
    testkit::temp_site site;
    constexpr int posts = 20000;
    for (int i = 0; i < posts; ++i) {
        const std::string folder = i % 2 == 0 ? "_post/c/" : "_post/c/s/";
        site.post(folder + post_name(i), "# p\n> 2020-01-" + std::to_string(10 + i % 20) + "\n> common k" +
                                             std::to_string(i % 50) + " " + std::string(100, 't') +
                                             "\nbody\n");
    }
    ASSERT_EQ(1, testkit::run_bounded(site.path(), {"update"}).status);
    const std::vector<std::string> files = {
        "_post/class.xml",       "_post/archive.xml",     "_post/mdfiles.xml",
        "_post/c/mdfiles.xml",   "_post/c/s/mdfiles.xml", "_post/tag.xml",
        "_post/_tag/common.xml", "_post/_tag/k7.xml",     "sitemap.xml"};
    ASSERT_LT(1000000u, fs::file_size(site / "_post/archive.xml"));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reads{0};
    std::mutex faults_lock;
    std::vector<std::string> faults;
    std::thread reader([&] {
        std::string text;
        while (!stop.load()) {
            for (const std::string& file : files) {
                std::ifstream in((site / file).string(), std::ios::binary);
                std::string fault;
                if (!in) {
                    fault = "cannot open";
                }
                else {
                    std::ostringstream bytes;
                    bytes << in.rdbuf();
                    text = bytes.str();
                    fault = fault_in(file, text);
                }
                ++reads;
                if (!fault.empty()) {
                    const std::lock_guard<std::mutex> hold(faults_lock);
                    if (faults.size() < 10)
                        faults.push_back(file + ": " + fault + " (" + std::to_string(text.size()) +
                                         " bytes)");
                }
            }
        }
    });

    // Several whole runs for three seconds at least, each changing one post's
    // time so the files change too, and on until the reader has read every
    // file many times over: on a busy machine that takes more runs, up to a
    // minute's worth. Under a thread sanitizer on a loaded machine a minute
    // may give only a few runs and reads; a few reads of every file during
    // them still show the reader overlapped the runs.
    const std::size_t enough_reads = files.size() * 10;
    const std::size_t fewest_reads = files.size() * 3;
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    while (runs < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(3) ||
           reads.load() <= enough_reads) {
        fs::last_write_time(site / ("_post/c/" + post_name(2 * runs)), 1700000000 + runs);
        const auto run = testkit::run_bounded(site.path(), {"update"});
        EXPECT_EQ(1, run.status) << run.err;
        EXPECT_EQ("", run.err);
        ++runs;
        if (runs >= 200 || std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
            break;
    }
    const std::size_t reads_during_runs = reads.load();
    stop = true;
    reader.join();

    EXPECT_EQ(std::vector<std::string>{}, faults);
    EXPECT_LT(fewest_reads, reads_during_runs) << "the reader hardly ran during " << runs << " runs";
    testkit::expect_sound_site(site.path());
}

} // namespace
