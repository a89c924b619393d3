// The post list of every main class, _post/<main class>/mdfiles.xml.
#include "writers/class_lists.hpp"

#include "expected_lists.hpp"
#include "test_support.hpp"
#include "writers/plain_forms.hpp"

namespace {

namespace fs = testkit::fs;

// Five posts in catalogue order; the post at position p is titled "p<p>".
const testkit::post_sequences cat{
    {"_post/n/e.md", "_post/top.md", "_post/n/deep/er/c.md", "_post/m/x.md", "_post/n/a.md"},
    {"p0", "p1", "p2", "p3", "p4"},
    {"d0", "d1", "d2", "d3", "d4"},
    {"u0", "u1", "u2", "u3", "u4"},
    {{}, {}, {"t"}, {}, {}}};

std::string list_of(const testkit::post_sequences& posts, const std::vector<std::size_t>& positions)
{
    return testkit::expected_post_list(posts, positions);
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
    EXPECT_SAME_TEXT(list_of(cat, {}),
                     testkit::read_file(site.postdir + "empty/mdfiles.xml"));
}

TEST(ClassLists, APathThatIsNoKnownPostIsLeftOutOfListAndCount)
{
    const string_list main_classes{"n"};
    const string_lists class_md_files{{"_post/n/gone.md", "_post/n/a.md", "_post/n/also-gone.md"}};
    class_site site(main_classes);
    output_class_md_xml(site.postdir, cat.files, cat.titles, cat.dates, cat.updates, cat.tags,
                        class_md_files, main_classes);
    EXPECT_SAME_TEXT(list_of(cat, {4}), testkit::read_file(site.postdir + "n/mdfiles.xml"));
}

// The update run lists each post by itself, in the order the catalogue
// settled on, whatever the order its class list holds it in.
TEST(ClassLists, ACatalogueListsItsPostsInTheSettledOrder)
{
    post_catalogue catalogue = testkit::catalogue_of(cat);
    catalogue.main_classes = {"n", "a\\b"};
    catalogue.class_posts = {{post_at(4), post_at(0)}, {post_at(1)}};
    class_site site(catalogue.main_classes);
    const rendered_posts rendered = render_posts(catalogue);
    // Catalogue order: p4, p3, p2, p1, p0.
    post_order reversed;
    for (std::size_t p = 5; p-- > 0;)
        reversed.posts.push_back(post_at(p));
    const settled_posts settled(rendered, reversed);
    work_pool pool(2);
    output_class_md_xml(site.postdir, catalogue, settled, pool);
    pool.wait();
    EXPECT_SAME_TEXT(list_of(cat, {4, 0}), testkit::read_file(site.postdir + "n/mdfiles.xml"));
    // The name goes into the path unchanged, so the list lands in that very folder.
    EXPECT_SAME_TEXT(list_of(cat, {1}), testkit::read_file(site.postdir + "a\\b/mdfiles.xml"));
}

} // namespace
