// Time of sort_pair on a million posts for the key patterns that matter:
// ties everywhere, no ties, two interleaved values, and a realistic date mix.
// Run: cmake -S . -B build -DMDINDEX_BENCH=ON && cmake --build build -j8 && build/bench/sort_pair_bench
#include "writers/ordering.hpp"
#include "writers/plain_forms.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr std::size_t posts = 1000000;

std::string date_text(int year, int month, int day)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

string_list all_equal_keys()
{
    return string_list(posts, "2021-05-01");
}

string_list all_distinct_keys()
{
    // Shuffled, so the sort has real work to do.
    string_list keys(posts);
    for (std::size_t i = 0; i < posts; ++i)
        keys[i] = "2021-05-01 " + std::to_string(1000000 + i);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
    return keys;
}

string_list interleaved_keys()
{
    string_list keys(posts);
    for (std::size_t i = 0; i < posts; ++i)
        keys[i] = i % 2 == 0 ? "2021-05-01" : "2021-05-02";
    return keys;
}

string_list date_mix_keys()
{
    // Ten years of dates, about 3650 distinct ones, and about 5% without a date.
    std::mt19937 rng(2021);
    std::uniform_int_distribution<int> year(2014, 2023), month(1, 12), day(1, 28), percent(0, 99);
    string_list keys(posts);
    for (std::string& k : keys)
        k = percent(rng) < 5 ? std::string() : date_text(year(rng), month(rng), day(rng));
    return keys;
}

void bench_sort_pair(benchmark::State& state, string_list (*make_keys)())
{
    const string_list keys = make_keys();
    string_list second(posts, "2021-05-01 12:00:00"), third(posts), fifth(posts);
    string_lists fourth(posts, string_list{"notes", "linux"});
    for (std::size_t i = 0; i < posts; ++i) {
        third[i] = "_post/notes/linux/post-" + std::to_string(i) + ".md";
        fifth[i] = "post-" + std::to_string(i);
    }
    // Refilled outside the timed part, so freeing the old texts is not counted.
    string_list key;
    for (auto _ : state) {
        state.PauseTiming();
        key = keys;
        state.ResumeTiming();
        sort_pair(key, second, third, fourth, fifth);
        benchmark::DoNotOptimize(key.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK_CAPTURE(bench_sort_pair, all_equal, all_equal_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_sort_pair, all_distinct, all_distinct_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_sort_pair, two_interleaved, interleaved_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_sort_pair, date_mix, date_mix_keys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
