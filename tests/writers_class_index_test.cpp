// The class index _post/class.xml.
#include "expected_lists.hpp"
#include "writers/class_index.hpp"

#include "test_support.hpp"

namespace {

// Writes class.xml into a fresh folder for each case, reads it back and compares the whole text,
// every expected text starting from this head. The two lists go together by index: sub_classes[i]
// holds the sub classes of main_classes[i].
const std::string head = testkit::xml_declaration + "<data>\n";

std::string written_class_index(const string_list& main_classes, const string_lists& sub_classes)
{
    testkit::temp_dir dir;
    output_class_xml(dir.path().string() + "/", main_classes, sub_classes);
    return testkit::read_file(dir / "class.xml");
}

TEST(ClassIndex, NoMainClassGivesOnlyTheRootElement)
{
    EXPECT_SAME_TEXT(head + "</data>", written_class_index({}, {}));
}

TEST(ClassIndex, ListsEachMainClassWithItsFlatSubClassList)
{
    const string_list main_classes{"notes", "recipes", "a\\b"};
    const string_lists sub_classes{{"linux", "linux/kernel", "x\\y"}, {}, {"c\\d"}};
    // Backslashes become slashes in the sub class names but not in the main ones: x\y is written
    // x/y, while a\b stays as it is. An empty sub class list still gives its opening and closing
    // lines.
    EXPECT_SAME_TEXT(head + "\t<class>\n\t\t<main>notes</main>\n\t\t<sub>\n"
                            "\t\t\t<item>linux</item>\n"
                            "\t\t\t<item>linux/kernel</item>\n"
                            "\t\t\t<item>x/y</item>\n"
                            "\t\t</sub>\n\t</class>\n"
                            "\t<class>\n\t\t<main>recipes</main>\n\t\t<sub>\n\t\t</sub>\n\t</class>\n"
                            "\t<class>\n\t\t<main>a\\b</main>\n\t\t<sub>\n"
                            "\t\t\t<item>c/d</item>\n"
                            "\t\t</sub>\n\t</class>\n"
                            "</data>",
                     written_class_index(main_classes, sub_classes));
    // The slash belongs to the output; the caller's own list keeps its backslash.
    EXPECT_EQ("x\\y", sub_classes[0][2]);
}

TEST(ClassIndex, EscapesClassNames)
{
    // Escaping and the slash meet in one name here; the control byte 2 becomes U+FFFD, the tab a
    // numeric reference.
    EXPECT_SAME_TEXT(head + "\t<class>\n\t\t<main>a&amp;b&lt;c&gt;</main>\n\t\t<sub>\n"
                            "\t\t\t<item>&quot;q&quot;/\xEF\xBF\xBD&#9;</item>\n"
                            "\t\t</sub>\n\t</class>\n</data>",
                     written_class_index({"a&b<c>"}, {{"\"q\"\\\x02\t"}}));
}

} // namespace
