// bre_oracle: answers line-matching and case-folding questions with the product's own code, for the
// front end's tests, which compare their matcher with it. Reads lines from standard input:
//   K HEX   compile the keyword with these bytes; prints "valid", "invalid REASON" or "too_complex REASON"
//   T HEX   prints 1 when some line of the text with these bytes matches the last keyword, else 0
//   F HEX   prints the bytes case-folded as the static search index folds them, in hex
#include "search/line_match.hpp"
#include "search_index/case_fold.hpp"

#include <iostream>
#include <string>

namespace {

std::string from_hex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string state_of(const line_matcher& matcher)
{
    switch (matcher.method) {
    case match_method::no_line:
        return "invalid " + matcher.reason;
    case match_method::too_complex:
        return "too_complex " + matcher.reason;
    default:
        return "valid";
    }
}

} // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    line_matcher matcher = compile_line_matcher("");
    for (std::string line; std::getline(std::cin, line);) {
        const std::string bytes = from_hex(line.size() > 2 ? line.substr(2) : std::string());
        if (line.rfind("K ", 0) == 0 || line == "K") {
            matcher = compile_line_matcher(bytes);
            std::cout << state_of(matcher) << '\n';
        } else if (line.rfind("F ", 0) == 0 || line == "F") {
            static const char digits[] = "0123456789abcdef";
            for (const char c : fold_case(bytes))
                std::cout << digits[static_cast<unsigned char>(c) >> 4] << digits[static_cast<unsigned char>(c) & 15];
            std::cout << '\n';
        } else {
            std::cout << (has_matching_line(matcher, bytes) ? 1 : 0) << '\n';
        }
        std::cout.flush();
    }
    return 0;
}
