// Catalogue ordering: greatest key first, with the per-post sequences kept in step.
#pragma once

#include "catalogue/catalogue.hpp"

#include <vector>

// Sorts `key` into non-increasing byte order and applies the same permutation
// to the four other sequences. Equal keys end in the order of an exchange sort
// that swaps neighbours whenever the left key is not greater than the right
// one, over n passes; this runs in O(n log n).
void sort_pair(string_list& key, string_list& second, string_list& third, string_lists& fourth,
               string_list& fifth);

// The same, carrying a sixth sequence along (e.g. where each post's rendered
// line stands).
void sort_pair(string_list& key, string_list& second, string_list& third, string_lists& fourth,
               string_list& fifth, std::vector<std::size_t>& sixth);

// True when `a` is greater than `b`, bytes compared as unsigned values.
bool cmp_string(std::string a, std::string b);

// True when `a` is smaller than `b`.
bool cmp_size_t(std::size_t a, std::size_t b);
