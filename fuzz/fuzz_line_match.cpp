// Fuzz target: the search matcher against one regexec per line, and the keyword reader's verdict
// of validity against regcomp's. Input: one byte giving the keyword's length (mod 32), the keyword
// (NUL bytes dropped, as a command-line word holds none), then the text.
#include "check.hpp"
#include "search/bre_translate.hpp"
#include "search/line_match.hpp"
#include "reference.hpp"

#include <cstdint>
#include <string>

namespace {

bool has_back_reference(const std::string& keyword)
{
    for (std::size_t i = 0; i + 1 < keyword.size(); ++i) {
        if (keyword[i] == '\\') {
            if (keyword[i + 1] >= '1' && keyword[i + 1] <= '9')
                return true;
            ++i;
        }
    }
    return false;
}

// The product of the numbers in the keyword: counted repeats make the
// reference's regcomp copy their atom that many times, nested ones the
// product. Within a count, glibc reads "\0" as the digit 0.
double count_product(const std::string& keyword)
{
    double product = 1;
    double number = 0;
    for (std::size_t i = 0; i <= keyword.size(); ++i) {
        const char c = i < keyword.size() ? keyword[i] : ' ';
        if (c == '\\' && i + 1 < keyword.size() && keyword[i + 1] == '0')
            continue;
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
        } else {
            product *= number > 1 ? number : 1;
            number = 0;
        }
    }
    return product;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const std::size_t keyword_size = std::min<std::size_t>(data[0] % 32, size - 1);
    std::string keyword;
    for (std::size_t i = 1; i <= keyword_size; ++i) {
        if (data[i] != 0)
            keyword.push_back(static_cast<char>(data[i]));
    }
    // glibc's regexec backtracks on back-references in time exponential in
    // the line, and its regcomp copies counted repeats: keep the reference fast.
    const std::size_t text_size = size - 1 - keyword_size;
    if (count_product(keyword) > 2000 || (has_back_reference(keyword) && text_size > 64))
        return 0;
    // A std::string keeps a NUL after its bytes, which the sanitizers' regexec
    // wrapper reads up to even with REG_STARTEND.
    const std::string text(reinterpret_cast<const char*>(data) + 1 + keyword_size, text_size);

    regex_t compiled;
    const bool valid = ::regcomp(&compiled, keyword.c_str(), 0) == 0;
    if (valid)
        ::regfree(&compiled);
    if (valid != (read_keyword(keyword, 200000).error == 0))
        fuzzcheck::fail("the reading finds the keyword valid exactly when regcomp does",
                        std::string(reinterpret_cast<const char*>(data), size),
                        "  keyword: \"" + fuzzcheck::spelled_out(keyword) + "\"\n  regcomp: " +
                            (valid ? "valid" : "invalid") + "\n");

    const line_matcher matcher = compile_line_matcher(keyword);
    if (matcher.method == match_method::too_complex)
        fuzzcheck::fail("a short keyword is never too complex",
                        std::string(reinterpret_cast<const char*>(data), size),
                        "  keyword: \"" + fuzzcheck::spelled_out(keyword) + "\"\n  reason: " + matcher.reason + "\n");
    const bool fast = has_matching_line(matcher, text);
    const bool exact = reference::has_matching_line(keyword, text);
    if (fast != exact)
        fuzzcheck::fail("the matcher agrees with one regexec per line",
                        std::string(reinterpret_cast<const char*>(data), size),
                        "  keyword: \"" + fuzzcheck::spelled_out(keyword) + "\"\n  fast: " +
                            (fast ? "match" : "no match") + ", per line: " +
                            (exact ? "match" : "no match") + "\n");
    return 0;
}
