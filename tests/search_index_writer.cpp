// search_index_writer: writes the static search index of the site root it runs in to _search/,
// as mdindex-publish writes it into its output, for the front end's tests and benchmarks of a
// static host, on as many threads as mdindex-publish uses. Prints one line with what it wrote.
#include "io/work_pool.hpp"
#include "search_index/site_index.hpp"

#include <cstdio>

int main()
{
    const search_index_summary summary = write_site_search_index("_search", thread_count());
    std::printf("posts %zu rebuilt %d delta %zu index_bytes %llu written_bytes %llu pieces %zu\n", summary.posts,
                summary.rebuilt ? 1 : 0, summary.delta_posts, static_cast<unsigned long long>(summary.index_bytes),
                static_cast<unsigned long long>(summary.written_bytes), summary.written_pieces);
    return summary.ok ? 0 : 2;
}
