// The fast line matcher against the exact one: one regexec per line, each
// line a string of its own, over many keywords and awkward texts.
#include "../fuzz/reference.hpp"
#include "cli/line_match.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::vector<std::string> keywords = {
    // literals, also ones with bytes that are ordinary in basic syntax
    "", "a", "ab", "abc", "b", "the", "co", "xyz", "a+b", "a?", "a|b", "(ab)", "a{2}", "}", "{",
    "+", "?", "|", "(", ")", "a\\}b", "\\.", "a\\.c", "\\*", "\\[", "\\\\", "\\^", "\\$", "\\n",
    "\\t", "\\a", "\\/", " ", "\t", "\r", "b\r", "word_word", "foo-bar",
    // multi-byte UTF-8 and other high bytes
    "\xC3\xA9", "caf\xC3\xA9", "\xE9\x85\x8D\xE7\xBD\xAE", "\xFF", "[\xC3]", "\xC3.", ".\xA9",
    // anchors
    "^", "$", "^$", "^a", "a$", "^abc$", "^> 2019-0[3-5]", "^#", "^# ", "^\r$", "x^", "a^b", "^^",
    "$$", "a$b", "^*", "^*a", "\\(^a\\)", "\\(a$\\)", "^\\(ab\\)", "\\<a", "b\\>", "\\bab\\b",
    "\\Bb", "\\<", "\\>", "\\`a", "c\\'", "\\`", "\\'", "x\\`",
    // dots and stars
    ".", "..", "a.c", ".*", "a*", "*", "*a", "**", "a**b", "ab*c", "a.*c", "^.*$", ".b.", "\\(*a\\)",
    "co[a-z]*ion", "\\(a*\\)*", "b*$", "^a*$",
    // brackets and classes
    "[abc]", "[^abc]", "[]a]", "[^]a]", "[a-c]", "[[:alpha:]]", "[[:digit:]]\\{4\\}", "[[:space:]]",
    "a[[:space:]]b", "a[[:space:]]*b", "[[:cntrl:]]", "[^[:alpha:]]", "[\t-\r]", "a[\t-\r]b",
    "[[:punct:]]", "[[:upper:]]", "[.]", "[*]", "[\\]", "[[.a.]]", "[[=a=]]", "[[.-.]]", "[a-]",
    "[[:print:]]*x", "[^a]*", "b[^a]*c", "[\xC3\xA9]",
    // GNU classes
    "\\w", "\\W", "\\s", "\\S", "a\\sb", "a\\Wb", "\\w\\+", "a\\S*c",
    // intervals
    "a\\{2\\}", "a\\{1,\\}", "a\\{0,1\\}b", "a\\{,2\\}", "b\\{0\\}", "\\(ab\\)\\{2\\}",
    "[0-9]\\{1,3\\}", "a\\{2,3\\}$",
    // GNU repetition and alternation
    "a\\+", "a\\?b", "\\+", "\\?", "ab\\+c", "a\\|b", "\\|", "a\\|", "^a\\|b$", "x\\|^b",
    "\\(a\\|b\\)c", "abc\\|xyz", "\\(\\)", "\\(\\)a", "a\\(\\)", "\\(a\\)", "\\(ab\\)", "\\(a\\)*b",
    // back-references
    "\\(ab\\)\\1", "\\(a\\)\\1", "\\(b\\)\\1*", "\\(.\\)\\1", "\\(a*\\)\\1", "\\(ab\\)c\\1",
    "\\(a\\)\\(b\\)\\2\\1", "\\(\\(a\\)b\\)\\2", "\\(ab\\)*\\1", "\\(a\\)x\\|\\1", "^\\(.*\\)\\1$",
    "\\(a\\)\\1\\{2\\}", "\\(\\)\\1", "\\([ab]\\)\\1",
    // line feeds in the keyword
    "\n", "a\nb", "a\n", "[\n]", "[^\n]", "a[\n]b", ".\n.", "\\(a\n\\)", "a\\|\n",
    // invalid ones: they match nothing
    "[", "\\(", "\\)", "a\\{", "a\\{1", "\\", "a\\", "[[:nope:]]", "\\{1\\}", "a**", "\\2", "[b-a]",
    // quotes and shell bytes
    "'", "\"", "$(x)", "`ls`", "a;b", "&<>",
};

const std::vector<std::string> texts = {
    ""s,
    "\n"s,
    "\n\n"s,
    "a"s,
    "a\n"s,
    "abc\nabd\n"s,
    "xyz\nabc"s,
    "no final line feed"s,
    "first\nsecond\nthird"s,
    "line1\r\nline2\r\n\r\n"s,
    "a\0b\nc"s,
    "\0"s,
    "ab\0ab\n"s,
    "x\0abc\0y"s,
    "caf\xC3\xA9\n\xFF\xFE\n"s,
    "\xE9\x85\x8D\xE7\xBD\xAE\xE6\x96\x87\xE4\xBB\xB6\n"s,
    "# title\n> 2019-04-01\n> tag, x\n\nsome configuration notes\n"s,
    "# t\n> 2020-04-01\n> 2019-04-01 later\n"s,
    "abab\n"s,
    "xabcabcx\n"s,
    "aa\nbb\n"s,
    "a\nb\n"s,
    "a \nb"s,
    "a\n\nb"s,
    "a\tb c\n"s,
    "a b\n"s,
    "word_word foo-bar\n"s,
    "+?|()\n{}\n"s,
    "a+b a?b a|b (ab) a{2}\n"s,
    "   \n\t\n"s,
    "$^*.[]\\\n"s,
    "\\(ab\\)\\1\n"s,
    "ca\nb\n"s,
    "c\n\nb"s,
    "aaa\naaaa\n"s,
    "b\nba\nbab"s,
    "bb\n"s,
    "-\n]\n"s,
    "x\n\n\n"s,
    "\r"s,
    "'\"$(x)`ls`a;b&<>\n"s,
    "123\n12345 6789\n"s,
    "\x7F\x01\x1B\n"s,
    "zzz\nzzz\nzzz\nab\n"s,
};

std::string visible(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

void expect_same_as_reference(const std::string& keyword, const std::string& text)
{
    const line_matcher matcher = compile_line_matcher(keyword);
    EXPECT_EQ(reference::has_matching_line(keyword, text), has_matching_line(matcher, text))
        << "keyword \"" << visible(keyword) << "\" text \"" << visible(text) << "\"";
}

TEST(SearchDifferential, ListedKeywordsOverFixtureTexts)
{
    for (const std::string& keyword : keywords)
        for (const std::string& text : texts)
            expect_same_as_reference(keyword, text);
}

// The same texts, each line of them also alone, with neighbours and at the
// end of a larger buffer: a candidate in one line must not leak into another.
TEST(SearchDifferential, ListedKeywordsOverJoinedTexts)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += text + "\n";
    std::string reversed;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        reversed += *it + "\n";
    for (const std::string& keyword : keywords) {
        expect_same_as_reference(keyword, joined);
        expect_same_as_reference(keyword, reversed);
        expect_same_as_reference(keyword, "zzz\n" + joined.substr(joined.size() / 2));
    }
}

// Short random keywords and texts over the bytes that matter to the syntax:
// most of these keywords are odd, many invalid, which is the point.
TEST(SearchDifferential, RandomKeywordsOverRandomTexts)
{
    const std::string keyword_bytes = "ab.*[]^$\\(){},1|+?-:\n <>wsWS'`";
    const std::string text_bytes = "ab\n\n \0\r.*()+\xC3\xA9-"s;
    std::mt19937 random(20240611);
    const auto pick = [&](const std::string& from, std::size_t max_size) {
        std::string out;
        const std::size_t size = random() % (max_size + 1);
        for (std::size_t i = 0; i < size; ++i)
            out += from[random() % from.size()];
        return out;
    };
    std::vector<std::string> random_texts;
    for (int i = 0; i < 40; ++i)
        random_texts.push_back(pick(text_bytes, 24));
    int valid = 0;
    for (int k = 0; k < 1500; ++k) {
        const std::string keyword = pick(keyword_bytes, 7);
        const line_matcher matcher = compile_line_matcher(keyword);
        valid += matcher.method != match_method::no_line;
        for (const std::string& text : random_texts)
            EXPECT_EQ(reference::has_matching_line(keyword, text), has_matching_line(matcher, text))
                << "keyword \"" << visible(keyword) << "\" text \"" << visible(text) << "\"";
    }
    // Enough of them must compile for the comparison to say something.
    EXPECT_GT(valid, 300);
}

struct method_case {
    std::string keyword;
    match_method method;
    std::string literal; // the substring searched for, or the prefilter's bytes
};

// The fast paths must really be taken where they are safe, and not elsewhere.
TEST(SearchDifferential, KeywordsGetTheirMethod)
{
    const std::vector<method_case> cases = {
        {"", match_method::every_line, ""},
        {"\\(\\)", match_method::every_line, ""},
        {"quasar", match_method::literal, "quasar"},
        {"a+b?c|d(e)", match_method::literal, "a+b?c|d(e)"},
        {"\\.\\*\\[x", match_method::literal, ".*[x"},
        {"*star", match_method::literal, "*star"},
        {"\\(ab\\)\\1", match_method::literal, "abab"},
        {"\xE9\x85\x8D\xE7\xBD\xAE", match_method::literal, "\xE9\x85\x8D\xE7\xBD\xAE"},
        {"^> 2019-0[3-5]", match_method::linear, "> 2019-0"},
        {"co[a-z]*ion", match_method::linear, "ion"},
        {"abc*", match_method::linear, "ab"},
        {"ab\\{2\\}x", match_method::linear, "x"},
        {"x\\(ab\\)*yz", match_method::linear, "yz"},
        {"[0-9]\\{4\\}", match_method::linear, ""},
        {"abc\\|xyz", match_method::linear, ""},
        {"\\(T\\|F\\).*urgent", match_method::linear, "urgent"},
        {".\\{1,8000\\}q", match_method::linear, "q"},
        {"a\nb", match_method::linear, "b"},
        {"\\`abc", match_method::linear, "abc"},
        {"\\(a.\\)\\1", match_method::confirmed, ""},
        {"long\\(a*\\)\\1", match_method::confirmed, "long"},
        {"\\<word\\>", match_method::confirmed, "word"},
        {"[", match_method::no_line, ""},
        {"\\(", match_method::no_line, ""},
    };
    for (const method_case& c : cases) {
        const line_matcher matcher = compile_line_matcher(c.keyword);
        EXPECT_EQ(static_cast<int>(c.method), static_cast<int>(matcher.method)) << visible(c.keyword);
        EXPECT_EQ(c.literal, matcher.literal) << visible(c.keyword);
    }
}

// A long text with the only match near its end, and one where a matching
// list could join two lines: the result is the per-line one either way.
TEST(SearchDifferential, LargeTexts)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i) + " with some words in it\n";
    const std::string tail = "the configuration ends here";
    for (const std::string keyword : {"configuration", "co[a-z]*ion", "^the", "ends here$",
                                      "words[[:space:]]line", "\\(e\\)\\1", "^line 2999 "}) {
        expect_same_as_reference(keyword, text);
        expect_same_as_reference(keyword, text + tail);
    }
}

// The substring search at the edges of the text, and over a text full of
// near misses, where it hands over to memmem part way.
TEST(SearchDifferential, SubstringSearchEdges)
{
    const std::string many_z(5000, 'z');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quasar", "quasar"},        {"quasar", "quasa"},          {"quasar", "xquasar"},
        {"quasar", "quasarx"},       {"quasar", "q"},              {"quasar", ""},
        {"az", many_z + "az\n"},     {"az", many_z + "a\nz"},      {"az", many_z},
        {"az", "az" + many_z},       {"zza", many_z + "a"},        {"a`", "``````````````a`"},
        {"a`", "````````````````````"}, {"\xE9\x85\x8D", "\x85\x85\x85\x85\x85\x85\x85\x85\x85\x85\xE9\x85\x8D"},
        {"za[b]", many_z + "zab"},   {"za[b]", many_z + "zac"},
    };
    for (const auto& [keyword, text] : cases)
        expect_same_as_reference(keyword, text);
}

} // namespace
