// The post list of every sub class, _post/<main class>/<sub class>/mdfiles.xml.
#include "writers/sub_class_lists.hpp"

#include "test_support.hpp"

namespace {

namespace fs = testkit::fs;

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n";
const std::string tail = "\t</mdfile>\n</data>";

struct catalogue {
    string_list files{"_post/n/linux/kernel/page.md", "_post/n/top.md", "_post/n/linux/setup.md",
                      "_post/n/x\\y/z.md"};
    string_list titles{"page", "top", "setup", "z"};
    string_list dates{"2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"};
    string_list updates{"u0", "u1", "u2", "u3"};
    string_lists tags{{"k"}, {}, {"l", "k"}, {}};
};

std::string list_of(const catalogue& cat, const std::vector<std::size_t>& positions)
{
    std::string text = head + "\t<num>" + std::to_string(positions.size()) + "</num>\n\t<mdfile>\n";
    for (const std::size_t p : positions)
        append_post_item_line(text, p, cat.files, cat.titles, cat.dates, cat.updates, cat.tags);
    return text + tail;
}

std::size_t files_below(const fs::path& folder)
{
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        count += fs::is_regular_file(it->status()) ? 1 : 0;
    return count;
}

TEST(SubClassLists, EverySubClassGetsItsListAndAMainClassAloneGetsNone)
{
    const catalogue cat;
    testkit::temp_dir dir;
    const std::string postdir = dir.path().string() + "/_post/";
    for (const char* folder : {"n/linux/kernel", "n/empty", "n/x\\y", "bare"})
        fs::create_directories(postdir + folder);

    const string_list main_classes{"n", "bare"};
    const string_lists sub_classes{{"linux", "linux/kernel", "empty", "x\\y"}, {}};
    // Walk order, with one path that names no known post.
    const string_list_tables sub_class_md_files{
        {{"_post/n/linux/setup.md", "_post/n/linux/kernel/page.md", "_post/n/linux/gone.md"},
         {"_post/n/linux/kernel/page.md"},
         {},
         {"_post/n/x\\y/z.md"}},
        {}};
    output_sub_class_md_xml(postdir, cat.files, cat.titles, cat.dates, cat.updates, cat.tags,
                            main_classes, sub_class_md_files, sub_classes);

    EXPECT_SAME_TEXT(list_of(cat, {0, 2}), testkit::read_file(postdir + "n/linux/mdfiles.xml"));
    EXPECT_SAME_TEXT(list_of(cat, {0}), testkit::read_file(postdir + "n/linux/kernel/mdfiles.xml"));
    EXPECT_SAME_TEXT(list_of(cat, {}), testkit::read_file(postdir + "n/empty/mdfiles.xml"));
    EXPECT_SAME_TEXT(list_of(cat, {3}), testkit::read_file(postdir + "n/x\\y/mdfiles.xml"));
    // Four sub-class lists, and nothing for the main classes themselves.
    EXPECT_EQ(4u, files_below(postdir));
}

TEST(SubClassLists, RenderedPostsGiveTheSameFile)
{
    const catalogue cat;
    testkit::temp_dir dir;
    const std::string postdir = dir.path().string() + "/_post/";
    fs::create_directories(postdir + "n/linux");
    const post_position_map positions = map_post_positions(cat.files);
    output_sub_class_md_xml(postdir, {"n"},
                            {{lines_of_paths({"_post/n/linux/setup.md", "_post/n/linux/kernel/page.md"},
                                             positions)}},
                            {{"linux"}},
                            render_posts(cat.files, cat.titles, cat.dates, cat.updates, cat.tags));
    EXPECT_SAME_TEXT(list_of(cat, {0, 2}), testkit::read_file(postdir + "n/linux/mdfiles.xml"));
}

} // namespace
