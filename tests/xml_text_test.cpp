// The XML escaping of every written value and the percent-encoding of site-map paths.
#include "writers/xml_text.hpp"

#include <gtest/gtest.h>

namespace {

// xml_escape appends to its output, and the prefix checks that: if it cleared or overwrote the
// string, cutting off the five characters of "kept:" would give a wrong result.
std::string escaped(std::string_view value)
{
    std::string out = "kept:";
    xml_escape(value, out);
    return out.substr(5);
}

TEST(XmlEscape, LeavesPlainTextAndValidUtf8Alone)
{
    // Includes the edges of what is allowed: U+D7FF just below the surrogates, U+10FFFF at the
    // top, and U+FDD0, which passes although U+FFFE does not. Single quotes also stay.
    for (const std::string text : {"", "_post/notes/setup.md", "2017-03-01 09:00:00", "C++ 'quoted'",
                                   "更新完成", "\xF0\x9F\x98\x80", "\x7F", "\xEF\xBF\xBD",
                                   "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF", "\xEF\xB7\x90"})
        EXPECT_EQ(text, escaped(text));
}

TEST(XmlEscape, ReplacesMarkupAndWhiteSpaceThatAttributesWouldLose)
{
    // An XML parser turns a literal tab or line break in an attribute into a space, so these are
    // written as character references. Escaping is not idempotent: "&amp;" becomes "&amp;amp;".
    const std::pair<std::string, std::string> rows[] = {
        {"a&b", "a&amp;b"},
        {"<tag>", "&lt;tag&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        {"&&", "&amp;&amp;"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(expected, escaped(input)) << input;
}

TEST(XmlEscape, TurnsWhatXmlCannotCarryIntoTheReplacementCharacter)
{
    const std::string r = "\xEF\xBF\xBD";
    // Malformed input gives one replacement per byte, so the overlong E0 80 AF yields three.
    // U+FFFE and U+FFFF are well-formed sequences and yield one each.
    const std::pair<std::string, std::string> rows[] = {
        {std::string("a\0b", 3), "a" + r + "b"},
        {"\x01\x08\x0B\x0C\x0E\x1F", r + r + r + r + r + r},
        {"\xEF\xBF\xBE", r},                   // U+FFFE
        {"\xEF\xBF\xBF", r},                   // U+FFFF
        {"\xC0\xAF", r + r},                   // overlong "/"
        {"\xE0\x80\xAF", r + r + r},           // overlong, three bytes
        {"\xED\xA0\x80", r + r + r},           // surrogate U+D800
        {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
        {"\xF5\x80", r + r},
        {"\x80x", r + "x"},                    // lone continuation byte
        {"\xC3", r},                           // cut short at the end
        {"\xE6\x9B", r + r},
        {"\xE6\x9Bx\xE6\x9B\xB4", r + r + "x\xE6\x9B\xB4"}, // decoding resumes at the next byte
        {"\xFF<", r + "&lt;"},
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(expected, escaped(input));
}

TEST(XmlEscape, FindsEveryByteToReplaceWhereverItStandsInAValue)
{
    // Plain bytes next to the thresholds the scan compares with: space, "!",
    // "%" below "&", ";" and "=" around "<" and ">", "~" and DEL below 0x80.
    const std::string plain = " !%;=?~\x7F#a";
    // All sizes, positions and byte values make 820 * 256 = 209,920 checks, covering starts,
    // middles and ends of values of up to 40 bytes.
    for (std::size_t size = 1; size <= 40; ++size) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
            text += plain[i % plain.size()];
        for (std::size_t at = 0; at < size; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string value = text;
                value[at] = static_cast<char>(byte);
                // Escaping the three parts separately is valid because the neighbours are ASCII: a
                // byte such as 0xC3 can never join them into a longer sequence.
                const std::string expected =
                    escaped(text.substr(0, at)) + escaped(value.substr(at, 1)) + escaped(text.substr(at + 1));
                ASSERT_EQ(expected, escaped(value)) << "size " << size << ", byte " << byte << " at " << at;
            }
        }
    }
}

TEST(PercentEncodePath, KeepsUnreservedBytesAndSlashes)
{
    // Each byte is encoded on its own with upper-case hex digits, so one three-byte character
    // gives three groups. A percent sign becomes %25, so a path must not be passed through twice.
    // A backslash is encoded here, not turned into a slash.
    const std::pair<std::string, std::string> rows[] = {
        {"_post/notes/linux/mdfiles.xml", "_post/notes/linux/mdfiles.xml"},
        {"_post/_tag/c++.xml", "_post/_tag/c%2B%2B.xml"},
        {"a b&c#d?e%f", "a%20b%26c%23d%3Fe%25f"},
        {"A-Z.a_z~09", "A-Z.a_z~09"},
        {"更", "%E6%9B%B4"},
        {std::string("\0\xFF", 2), "%00%FF"},
        {"back\\slash", "back%5Cslash"},
    };
    for (const auto& [input, expected] : rows) {
        std::string out;
        percent_encode_path(input, out);
        EXPECT_EQ(expected, out);
    }
}

} // namespace
