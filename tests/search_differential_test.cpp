// The line matcher against the definition of a match (one regexec per line,
// each line a string of its own) over many keywords and awkward texts, and
// the keywords it refuses as too complex or invalid.
#include "../fuzz/reference.hpp"
#include "search/bre_translate.hpp"
#include "search/line_match.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// The keywords and texts of the shared case table, which the front end's matcher is checked on too.
struct case_table {
    std::vector<std::string> keywords;
    std::vector<std::string> texts;
};

std::string unquote(const std::string& line, std::size_t from)
{
    std::string out;
    const std::size_t open = line.find('"', from);
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open)
        throw std::runtime_error("bre_cases.txt: no quoted bytes in: " + line);
    for (std::size_t i = open + 1; i < close; ++i) {
        if (line[i] != '\\') {
            out += line[i];
        } else if (line[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += line[++i];
        }
    }
    return out;
}

case_table read_case_table()
{
    const std::string path = MDINDEX_SOURCE_DIR "/tests/data/bre_cases.txt";
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    case_table table;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("keyword ", 0) == 0)
            table.keywords.push_back(unquote(line, 7));
        else if (line.rfind("text ", 0) == 0)
            table.texts.push_back(unquote(line, 4));
    }
    return table;
}

const case_table& cases()
{
    static const case_table table = read_case_table();
    return table;
}

const std::vector<std::string>& keywords = cases().keywords;
const std::vector<std::string>& texts = cases().texts;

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
