// ordering_bench [N ...]: wall time of the update's two orderings (by date
// from walk order, then by modification time from the date order) on one
// thread and on all threads, for keys that repeat as in make_site's sites.
// Run: cmake -S . -B build -DMDINDEX_BENCH=ON && cmake --build build -j8 && build/bench/ordering_bench
#include "catalogue/catalogue.hpp"
#include "io/work_pool.hpp"
#include "writers/ordering.hpp"

#include "random_bits.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// make_site's dates: every third day of about ten years, 3% of the posts
// without a header and so without a date.
std::string date_key(random_bits& random)
{
    if (random.below(100) < 3)
        return {};
    return site_date(random);
}

// make_site's modification times: a checkout's few seconds.
std::string update_key(random_bits& random)
{
    static const std::time_t seconds[] = {1700000000, 1700000001, 1700000002, 1703000000,
                                          1706000007, 1710000003, 1710000004};
    return time2str(seconds[random.below(sizeof seconds / sizeof *seconds)]);
}

struct site_keys {
    string_list dates, updates;
};

site_keys keys_of(std::size_t posts)
{
    site_keys keys;
    keys.dates.reserve(posts);
    keys.updates.reserve(posts);
    random_bits random{2021};
    // Allocated post after post, as the walk leaves the catalogue's texts.
    for (std::size_t i = 0; i < posts; ++i) {
        keys.dates.push_back(date_key(random));
        keys.updates.push_back(update_key(random));
    }
    return keys;
}

struct timing {
    double by_date_ms = 0, by_update_ms = 0;
    post_order result;
};

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One run of both orderings, as the update calls them.
timing run_once(const site_keys& keys, work_pool& pool)
{
    timing t;
    auto start = std::chrono::steady_clock::now();
    const post_order by_date = order_by_key(keys.dates, walk_order(keys.dates.size()), pool);
    t.by_date_ms = ms_since(start);
    start = std::chrono::steady_clock::now();
    t.result = order_by_key(keys.updates, by_date, pool);
    t.by_update_ms = ms_since(start);
    return t;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Medians over `runs` runs, alternating the two pools so that the
// machine's changing pace weighs on both alike.
void compare(std::size_t posts, std::size_t threads, int runs)
{
    const site_keys keys = keys_of(posts);
    work_pool one(1), all(threads);
    std::vector<double> date1, update1, dateN, updateN;
    for (int r = 0; r < runs; ++r) {
        const timing single = run_once(keys, one);
        const timing many = run_once(keys, all);
        if (single.result.posts != many.result.posts) {
            std::fprintf(stderr, "ordering_bench: %zu posts: the orders on 1 and %zu threads differ\n", posts,
                         threads);
            std::exit(2);
        }
        date1.push_back(single.by_date_ms);
        update1.push_back(single.by_update_ms);
        dateN.push_back(many.by_date_ms);
        updateN.push_back(many.by_update_ms);
    }
    const double d1 = median(date1), u1 = median(update1), dn = median(dateN), un = median(updateN);
    std::printf("| %zu | %.1f | %.1f | %.1f | %zu | %.1f | %.1f | %.1f | %.2f |\n", posts, d1, u1, d1 + u1, threads, dn,
                un, dn + un, (dn + un) / (d1 + u1));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {100000, 1000000};
    const std::size_t threads = thread_count();
    std::printf("medians of wall ms; both = by date + by update; ratio = both on %zu threads / both on 1\n\n", threads);
    std::printf("| N | date, 1 | update, 1 | both, 1 | threads | date | update | both | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const std::size_t posts : sizes)
        compare(posts, threads, posts >= 1000000 ? 7 : 21);
    return 0;
}
