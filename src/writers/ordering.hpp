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

// The permutation sort_pair applies for `key`: once sorted, position i holds
// what stood at position order[i] before.
std::vector<std::size_t> sort_order(const string_list& key);

// Puts `sequence` in the order sort_order gave, as sort_pair does with each
// of its sequences.
void apply_sort_order(const std::vector<std::size_t>& order, string_list& sequence);
void apply_sort_order(const std::vector<std::size_t>& order, std::vector<std::size_t>& sequence);

// True when `a` is greater than `b`, bytes compared as unsigned values.
bool cmp_string(std::string a, std::string b);

// True when `a` is smaller than `b`.
bool cmp_size_t(std::size_t a, std::size_t b);
