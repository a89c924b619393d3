// The post list of every main class, _post/<main class>/mdfiles.xml.
#include "writers/class_lists.hpp"

#include "test_support.hpp"

namespace {

namespace fs = testkit::fs;

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n";
const std::string tail = "\t</mdfile>\n</data>";

// Five posts in catalogue order; the post at position p is titled "p<p>".
struct catalogue {
    string_list files{"_post/n/e.md", "_post/top.md", "_post/n/deep/er/c.md", "_post/m/x.md", "_post/n/a.md"};
    string_list titles{"p0", "p1", "p2", "p3", "p4"};
    string_list dates{"d0", "d1", "d2", "d3", "d4"};
    string_list updates{"u0", "u1", "u2", "u3", "u4"};
    string_lists tags{{}, {}, {"t"}, {}, {}};
};

std::string item(const catalogue& cat, std::size_t p)
{
    std::string line;
    append_post_item_line(line, p, cat.files, cat.titles, cat.dates, cat.updates, cat.tags);
    return line;
}

std::string list_of(const catalogue& cat, const std::vector<std::size_t>& positions)
{
    std::string text = head + "\t<num>" + std::to_string(positions.size()) + "</num>\n\t<mdfile>\n";
    for (const std::size_t p : positions)
        text += item(cat, p);
    return text + tail;
}

struct class_site : testkit::temp_dir {
    std::string postdir = path().string() + "/_post/";
    explicit class_site(const string_list& main_classes)
    {
        for (const std::string& name : main_classes)
            fs::create_directories(postdir + name);
    }
};

TEST(ClassLists, ListPostsInCatalogueOrderNotWalkOrder)
{
    const catalogue cat;
    const string_list main_classes{"n", "m", "empty"};
    // Walk order of n gives the positions 4, 0 and 2.
    const string_lists class_md_files{{"_post/n/a.md", "_post/n/e.md", "_post/n/deep/er/c.md"},
                                      {"_post/m/x.md"},
                                      {}};
    class_site site(main_classes);
    output_class_md_xml(site.postdir, cat.files, cat.titles, cat.dates, cat.updates, cat.tags,
                        class_md_files, main_classes);
    EXPECT_SAME_TEXT(list_of(cat, {0, 2, 4}), testkit::read_file(site.postdir + "n/mdfiles.xml"));
    EXPECT_SAME_TEXT(list_of(cat, {3}), testkit::read_file(site.postdir + "m/mdfiles.xml"));
    EXPECT_SAME_TEXT(head + "\t<num>0</num>\n\t<mdfile>\n" + tail,
                     testkit::read_file(site.postdir + "empty/mdfiles.xml"));
}

TEST(ClassLists, APathThatIsNoKnownPostIsLeftOutOfListAndCount)
{
    const catalogue cat;
    const string_list main_classes{"n"};
    const string_lists class_md_files{{"_post/n/gone.md", "_post/n/a.md", "_post/n/also-gone.md"}};
    class_site site(main_classes);
    output_class_md_xml(site.postdir, cat.files, cat.titles, cat.dates, cat.updates, cat.tags,
                        class_md_files, main_classes);
    EXPECT_SAME_TEXT(list_of(cat, {4}), testkit::read_file(site.postdir + "n/mdfiles.xml"));
}

TEST(ClassLists, RenderedPostsGiveTheSameFiles)
{
    const catalogue cat;
    const string_list main_classes{"n", "a\\b"};
    const string_lists class_md_files{{"_post/n/a.md", "_post/n/e.md"}, {"_post/top.md"}};
    class_site site(main_classes);
    const post_position_map positions = map_post_positions(cat.files);
    output_class_md_xml(site.postdir,
                        {lines_of_paths(class_md_files[0], positions),
                         lines_of_paths(class_md_files[1], positions)},
                        main_classes, render_posts(cat.files, cat.titles, cat.dates, cat.updates, cat.tags));
    EXPECT_SAME_TEXT(list_of(cat, {0, 4}), testkit::read_file(site.postdir + "n/mdfiles.xml"));
    // The name goes into the path unchanged, so the list lands in that very folder.
    EXPECT_SAME_TEXT(list_of(cat, {1}), testkit::read_file(site.postdir + "a\\b/mdfiles.xml"));
}

} // namespace
