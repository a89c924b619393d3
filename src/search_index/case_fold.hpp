// Unicode simple case folding of UTF-8 text, the one rule by which the static search index and
// the front end's word search ignore case. A byte that starts no well-formed UTF-8 sequence is
// kept as it is, so any bytes fold, and a whole character found in the text is found folded.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct case_fold_pair {
    char32_t from;
    char32_t to;
};

extern const std::array<case_fold_pair, 1454> case_fold_pairs;

// What `c` folds to (itself when it does not fold).
char32_t fold_code_point(char32_t c);

// `text` with every well-formed character folded.
std::string fold_case(std::string_view text);
// The same into `out` (replacing what it held), so a loop reuses one buffer.
void fold_case_into(std::string_view text, std::string& out);
// The same written at `out`, which holds at least max_folded_size(text.size()) bytes; returns
// the folded length. A character of two bytes or more folds to one of at most four bytes.
std::size_t fold_case_to(std::string_view text, char* out);
constexpr std::size_t max_folded_size(std::size_t size)
{
    return 2 * size;
}

// The length of the well-formed UTF-8 sequence at `text[at]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
