// The line matcher against the definition of a match (one regexec per line,
// each line a string of its own) over many keywords and awkward texts, and
// the keywords it refuses as too complex or invalid.
#include "../fuzz/reference.hpp"
#include "search/bre_translate.hpp"
#include "search/line_match.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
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
    "\xC3\xA9x\\|\xC3\xA9", "[\xC3]b\\|[\xC3]", "\xFF\\|\xFE", // a prefix shared by alternatives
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
    "[0-9]\\{1,3\\}", "a\\{2,3\\}$", "a\\{1\\,2\\}", "a\\{\\0\\}b", "a\\{1\\0\\}", "a\\{\\,1\\}b", "a\\{1\\1\\}",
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
    // what a backtracking matcher finds hard, and what RE2 cannot say as it stands
    "\\(T\\|F\\).*urgent", "a.*b.*[xy]", "\\(a\\|aa\\)*\\1c", "\\(\\(\\(a\\|b\\)*c\\)*d\\)*e",
    ".\\{1,800\\}q", "a\\{1001\\}", "\\(a\\{2,40\\}\\)\\{30,40\\}b", "\\(ab\\)\\{0,\\}c\\{3,\\}",
    "\\<abc\\>", "\\<a", "\\>b", "a\\>", "\\<-*a", "\\<a*\\>", "\\<\\(a\\|-\\)", "a\\(b\\|-\\)\\>", "\\<-*\\<a", "\\<\\(b\\|ca\\)", "\\(\\<\\)*a", "x*\\+", "\\(a*\\)\\+b", "a\\{0\\}\\+b",
    "\\(\\)*", "\\(^\\)*a", "\\(^a\\|b$\\)*c", "\\(a\\)\\|b\\1", "\\(\\(a\\)\\|b\\)\\2", "\\(\\(a\\)\\|b\\2\\)", "\\(a\\|b\\)\\1\\{2\\}", "\\(a\\)*\\1",
    "\\(\\(a\\)\\|b\\)\\2x", "\\(.\\).*\\1", "^\\(.\\)\\(.\\).\\2\\1$", "[^a].", "\\W\\w", ".\\S.",
    "[[:alpha:]-]", "[%--]", "[]-a]", "[^\x01-\x7F]", "\\w*\\b\\W", "a\\B", "\\Bb\\B",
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
    "Turgent\nT urgent\nurgent T\n"s,
    "abcabd\n\0abc\nab\0c\n"s,
    "caaab\nabab\nbaa\n"s,
    "aac\naaac\nac\n"s,
    "ababy\nabx\nba\n"s,
    "\xC3\xA9" "a\n\xFF\0\x01\n"s,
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

// The reading alone judges keywords too large for regcomp: it must find a
// keyword valid exactly when regcomp does.
void expect_reading_judges_as_regcomp(const std::string& keyword)
{
    regex_t compiled;
    const bool valid = ::regcomp(&compiled, keyword.c_str(), 0) == 0;
    if (valid)
        ::regfree(&compiled);
    EXPECT_EQ(valid, read_keyword(keyword, 1000).error == 0) << "keyword \"" << visible(keyword) << "\"";
}

TEST(SearchDifferential, ListedKeywordsOverFixtureTexts)
{
    for (const std::string& keyword : keywords) {
        expect_reading_judges_as_regcomp(keyword);
        for (const std::string& text : texts)
            expect_same_as_reference(keyword, text);
    }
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
    const std::string keyword_bytes = "ab.*[]^$\\(){},12|+?-:\n <>wsWSB'`";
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
        expect_reading_judges_as_regcomp(keyword);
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
        {"\\<word\\>", match_method::linear, "word"},
        {"\\<a*b\\>", match_method::linear, "b"},
        {"\\<-*b", match_method::confirmed, "b"},
        {"\\<\\(foo\\|bar\\)\\>", match_method::linear, ""},
        {"\\<[A-Z][a-z]*\\>", match_method::linear, ""},
        {"\\<[A-Z]\\(x\\|-\\)\\>", match_method::confirmed, ""},
        {"\\<a*\\|b", match_method::confirmed, ""},
        {"a\\>.", match_method::linear, "a"},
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

std::string repeated(const std::string& part, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// Long lines, where a backtracking matcher takes minutes: the answers
// against the definition on lines it can still read in good time, and on
// lines too long for it where the answer is plain (no byte the keyword needs).
TEST(SearchDifferential, LongLines)
{
    std::mt19937 random(7);
    std::string base64;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 8000; ++i)
        base64 += alphabet[random() % alphabet.size()];
    std::string abab;
    for (int i = 0; i < 2000; ++i)
        abab += "ab";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\(T\\|F\\).*urgent", base64},
        {"\\(T\\|F\\).*urgent", base64 + "urgent\n" + base64},
        {"\\(T\\|F\\).*urgent", "T" + base64 + "urgent"},
        {"a.*b.*[xy]", abab},
        {"a.*b.*[xy]", abab + "y"},
        {".\\{1,800\\}q", base64},
        {".\\{1,800\\}q", "q" + abab},
        {"\\(\\(\\(a\\|b\\)*c\\)*d\\)*ee", abab + "\n" + abab + "cde"},
        {"\\<ab", abab},
        {"ba\\>", abab},
        {"\\(a\\|aa\\)*\\1c", std::string(40, 'a') + "\n" + std::string(40, 'a') + "c"},
    };
    for (const auto& [keyword, text] : cases)
        expect_same_as_reference(keyword, text);

    const std::string many_a(1 << 20, 'a');
    const std::string many_ab = repeated(abab, 25);
    const line_matcher back_reference = compile_line_matcher("\\(a\\|aa\\)*\\1c");
    EXPECT_FALSE(has_matching_line(back_reference, many_a));
    const line_matcher dot_stars = compile_line_matcher("a.*b.*[xy]");
    EXPECT_FALSE(has_matching_line(dot_stars, many_ab));
    EXPECT_TRUE(has_matching_line(dot_stars, many_ab + "x\n"));
}

struct refused_case {
    const char* label;
    std::string keyword;
    match_method method;
    std::string reason;
};

// Keywords that are refused, each with the reason a warning would give;
// those too complex never reach regcomp's stack or memory limits.
TEST(SearchDifferential, RefusedKeywords)
{
    const std::string nested_counts = "\\(\\(\\(a\\{1,100\\}\\)\\{1,100\\}\\)\\{1,100\\}\\)";
    const std::string words = [] {
        std::string out = "w0";
        for (int i = 1; i < 15000; ++i)
            out += "\\|w" + std::to_string(i);
        return out;
    }();
    const std::vector<refused_case> cases = {
        {"1001 nested groups", repeated("\\(", 1001) + "a" + repeated("\\)", 1001), match_method::too_complex,
         "groups nested deeper than 1000"},
        {"12,500 nested groups", repeated("\\(", 12500) + "a" + repeated("\\)", 12500), match_method::too_complex,
         "groups nested deeper than 1000"},
        {"12,500 unclosed groups", repeated("\\(", 12500), match_method::too_complex, "groups nested deeper than 1000"},
        {"nested counts with a back-reference", nested_counts + "\\1", match_method::too_complex,
         "compiling it would take more than 256 MB"},
        {"100 KB of nested counts", repeated(nested_counts, 2500), match_method::too_complex,
         "compiling it would take more than 256 MB"},
        {"a count past glibc's limit", "a\\{32768\\}", match_method::no_line, "Regular expression too big"},
        {"an unclosed bracket", "a[b", match_method::no_line, "Unmatched [, [^, [:, [., or [="},
        {"an unclosed group", "\\(a", match_method::no_line, "Unmatched ( or \\("},
        {"a reference to no group", "a\\1", match_method::no_line, "Invalid back reference"},
        {"15,000 words and a trailing backslash", words + "\\", match_method::no_line, "Trailing backslash"},
        {"15,000 words and an unclosed group", words + "\\(", match_method::no_line, "Unmatched ( or \\("},
    };
    for (const refused_case& c : cases) {
        const line_matcher matcher = compile_line_matcher(c.keyword);
        EXPECT_EQ(static_cast<int>(c.method), static_cast<int>(matcher.method)) << c.label;
        EXPECT_EQ(c.reason, matcher.reason) << c.label;
        EXPECT_FALSE(has_matching_line(matcher, "a\n")) << c.label;
    }
}

// Large keywords that are within bounds: searched, with the right answer.
TEST(SearchDifferential, LargeKeywordsWithinBounds)
{
    std::string words = "w0";
    for (int i = 1; i < 15000; ++i)
        words += "\\|w" + std::to_string(i);
    const line_matcher alternatives = compile_line_matcher(words);
    EXPECT_EQ(static_cast<int>(match_method::linear), static_cast<int>(alternatives.method));
    EXPECT_TRUE(has_matching_line(alternatives, "x\nsee w14999\n"));
    EXPECT_FALSE(has_matching_line(alternatives, "x\nsee w\n"));

    // glibc would take half a gigabyte for this one; RE2 needs no copy of regcomp's.
    const line_matcher count = compile_line_matcher(".\\{1,8000\\}q");
    EXPECT_EQ(static_cast<int>(match_method::linear), static_cast<int>(count.method));
    EXPECT_TRUE(has_matching_line(count, "q\nxq"));
    EXPECT_FALSE(has_matching_line(count, "q\nq\n"));
    EXPECT_FALSE(has_matching_line(count, std::string("\0q", 2))); // "." takes no NUL

    const line_matcher nested = compile_line_matcher(repeated("\\(", 1000) + "a*" + repeated("\\)*", 1000) + "b");
    EXPECT_NE(static_cast<int>(match_method::too_complex), static_cast<int>(nested.method));
    EXPECT_TRUE(has_matching_line(nested, "x\naab"));
    EXPECT_FALSE(has_matching_line(nested, "x\naa"));
}

// One matcher, many threads at once: each gets the answers one thread gets.
TEST(SearchDifferential, OneMatcherFromManyThreads)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += text + "\n";
    for (const std::string keyword : {"co[a-z]*ion", "a.*b", "\\(ab\\)c\\1\\|\\<b", "quasar\\|^abd", "zzz"}) {
        const line_matcher matcher = compile_line_matcher(keyword);
        std::vector<bool> expected;
        for (const std::string& text : texts)
            expected.push_back(reference::has_matching_line(keyword, text));
        std::vector<int> wrong(4, 0);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < wrong.size(); ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 50; ++round)
                    for (std::size_t i = 0; i < texts.size(); ++i)
                        wrong[t] += has_matching_line(matcher, texts[i]) != expected[i];
            });
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t t = 0; t < wrong.size(); ++t)
            EXPECT_EQ(0, wrong[t]) << keyword << " thread " << t;
    }
}

} // namespace
