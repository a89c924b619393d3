// `mdindex update` on the bundled example site, compared file by file with
// the expected output checked in beside it.
#include "test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace {

namespace fs = testkit::fs;

const fs::path source_dir = MDINDEX_SOURCE_DIR;

// Distinct times, so every ordering in the expected files is fixed.
const std::map<std::string, std::time_t> post_times = {
    {"_post/notes/templates & traits.md", 1683356889}, // 2023-05-06 07:08:09 UTC
    {"_post/notes/linux/kernel/dmesg.md", 1657314905}, // 2022-07-08 21:15:05
    {"_post/notes/linux/setup.md", 1615714200},        // 2021-03-14 09:30:00
    {"_post/notes/writing.md", 1612267200},            // 2021-02-02 12:00:00
    {"_post/about.md", 1609488000},                    // 2021-01-01 08:00:00
    {"_post/recipes/bread.md", 1608832800},            // 2020-12-24 18:00:00
};

std::set<std::string> xml_files_below(const fs::path& root)
{
    std::set<std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        // status() follows links, so a link to a regular .xml file counts here. The erase below
        // takes out the root's config.xml, an input rather than an index file.
        if (fs::is_regular_file(it->status()) && it->path().extension() == ".xml")
            files.insert(it->path().lexically_relative(root).generic_string());
    }
    files.erase("config.xml");
    return files;
}

// Returns the names in the order the file system lists them, deliberately unsorted. The expected
// files are rearranged to this order, so it must be read from the very folder the update walked;
// another copy may list differently.
std::vector<std::string> main_classes_as_listed(const fs::path& postdir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(postdir)) {
        if (fs::is_directory(entry.status()) && entry.path().filename() != "_tag")
            names.push_back(entry.path().filename().string());
    }
    return names;
}

std::string joined(const std::vector<std::string>& lines, bool final_line_feed)
{
    std::string text;
    // With two lines "a" and "b" the result is "a\nb", or "a\nb\n" when a final line feed is asked
    // for.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += lines[i] + (i + 1 < lines.size() || final_line_feed ? "\n" : "");
    return text;
}

// A run of whole lines that belongs to one main class.
struct block {
    // Line indexes, half open: `end` is one past the block's last line.
    std::size_t begin, end;
    std::string main_class;
};

// Puts adjacent blocks into the order of `names`, keeping every other line in place.
std::string in_order_of(const std::string& text, const std::vector<block>& blocks,
                        const std::vector<std::string>& names)
{
    // Blocks must come in file order with no lines between them. Output is the lines before the
    // first block, the blocks reordered, then the lines after the last, so a line between two
    // blocks would be lost.
    const auto lines = testkit::lines_of(text);
    if (blocks.empty())
        return text;
    std::vector<block> ordered = blocks;
    const auto rank = [&](const block& b) {
        // A class not in `names` gets the rank names.size() and goes last; the stable sort keeps
        // several such blocks in their old order.
        return std::find(names.begin(), names.end(), b.main_class) - names.begin();
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const block& a, const block& b) { return rank(a) < rank(b); });
    std::vector<std::string> out(lines.begin(), lines.begin() + blocks.front().begin);
    for (const block& b : ordered)
        out.insert(out.end(), lines.begin() + b.begin, lines.begin() + b.end);
    out.insert(out.end(), lines.begin() + blocks.back().end, lines.end());
    return joined(out, !text.empty() && text.back() == '\n');
}

std::vector<block> class_blocks(const std::string& class_index)
{
    const auto lines = testkit::lines_of(class_index);
    std::vector<block> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "\t<class>")
            continue;
        // The name is expected on the line right after "\t<class>", so the class index must have
        // that fixed layout.
        const std::string main_line = lines[i + 1]; // "\t\t<main>NAME</main>"
        std::size_t end = i;
        while (lines[end] != "\t</class>")
            ++end;
        // 8 is the length of "\t\t<main>" and 7 that of "</main>". "\t\t<main>notes</main>" has 20
        // characters, so substr(8, 5) gives "notes".
        blocks.push_back({i, end + 1, main_line.substr(8, main_line.size() - 8 - 7)});
    }
    return blocks;
}

std::vector<block> main_class_entries(const std::string& sitemap)
{
    const std::string prefix = "\t\t<loc>https://blog.example.org/?class=_post/";
    const std::string suffix = "/mdfiles.xml</loc>";
    const auto lines = testkit::lines_of(sitemap);
    std::vector<block> blocks;
    // Starts at 1 because a block begins on the line before its loc line.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& loc = lines[i];
        // The length test keeps prefix and suffix from overlapping and the subtractions below from
        // wrapping around.
        if (loc.rfind(prefix, 0) != 0 || loc.size() < prefix.size() + suffix.size() ||
            loc.compare(loc.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string name = loc.substr(prefix.size(), loc.size() - prefix.size() - suffix.size());
        // A sub class leaves a slash in the name, as in "notes/linux", and is skipped; its entry
        // keeps its place. A main class takes six lines, from i - 1 up to but not including i + 5.
        if (name.find('/') == std::string::npos)
            blocks.push_back({i - 1, i + 5, name}); // "\t<url>" up to "\t</url>"
    }
    return blocks;
}

// Runs the update on a copy of the example, checks that the set of XML files matches, then
// compares their contents. Only the class index and the site map are rearranged first, since they
// follow the folder listing order; the other files must match as checked in.
TEST(UpdateExample, WritesExactlyTheExpectedIndexFiles)
{
    ::setenv("TZ", "UTC", 1); // the child inherits it; update times are local time
    testkit::temp_dir root;
    fs::copy(source_dir / "examples/site", root.path(), fs::copy_options::recursive);
    // Times are set after the copy, as the copied files would otherwise carry times that vary from
    // run to run.
    for (const auto& [post, time] : post_times)
        fs::last_write_time(root / post, time);

    const testkit::run_result run = testkit::run_mdindex(root.path(), {"update"});
    // A finished update exits with 1, not 0.
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0u, run.out.find("更新完成！耗时: ")) << run.out;

    const fs::path expected_dir = source_dir / "examples/expected";
    const std::set<std::string> expected_files = xml_files_below(expected_dir);
    // Guards the fixture itself: with an empty or incomplete expected folder the loop below would
    // check too little and still pass.
    ASSERT_EQ(17u, expected_files.size());
    EXPECT_EQ(expected_files, xml_files_below(root.path()));

    const auto listed = main_classes_as_listed(root / "_post");
    // Two main classes are needed for the rearrangement to have anything to order; loose posts in
    // _post are not folders and do not count.
    ASSERT_EQ(2u, listed.size());
    for (const std::string& file : expected_files) {
        std::string expected = testkit::read_file(expected_dir / file);
        if (file == "_post/class.xml")
            expected = in_order_of(expected, class_blocks(expected), listed);
        if (file == "sitemap.xml")
            expected = in_order_of(expected, main_class_entries(expected), listed);
        EXPECT_SAME_TEXT(expected, testkit::read_file(root / file)) << file;
    }
}

} // namespace
