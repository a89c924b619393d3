// Catalogue ordering by a key, greatest first.
#include "writers/ordering.hpp"

#include <utility>

bool cmp_string(std::string a, std::string b)
{
    // std::string compares through char_traits<char>, which compares as unsigned char.
    return a.compare(b) > 0;
}

bool cmp_size_t(std::size_t a, std::size_t b)
{
    return a < b;
}

void sort_pair(string_list& key, string_list& second, string_list& third, string_lists& fourth,
               string_list& fifth)
{
    const std::size_t n = key.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j + 1 < n - i; ++j) {
            if (!cmp_string(key[j], key[j + 1])) {
                std::swap(key[j], key[j + 1]);
                std::swap(second[j], second[j + 1]);
                std::swap(third[j], third[j + 1]);
                std::swap(fourth[j], fourth[j + 1]);
                std::swap(fifth[j], fifth[j + 1]);
            }
        }
    }
}
