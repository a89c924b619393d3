// index_from_memory: the static search index of the site root it runs in, written to the folder
// named (which must not exist yet) from posts read into memory beforehand, so that the index's
// own processing is timed apart from the reading of the posts: what building the index costs
// where it is handed the bytes another pass has read. Prints the processor time of each half.
#include "io/work_pool.hpp"
#include "search_index/site_index.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unordered_map>
#include <vector>

namespace {

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct processor_time {
    double user = 0;
    double system = 0;
};

processor_time now()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

void print(const char* what, const processor_time& from, const processor_time& to)
{
    std::printf("%s: user %.2f s, system %.2f s, total %.2f s\n", what, to.user - from.user, to.system - from.system,
                (to.user - from.user) + (to.system - from.system));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::filesystem::exists(argv[1])) {
        std::fprintf(stderr, "index_from_memory: %s: give a folder that does not exist yet\n", argc == 2 ? argv[1] : ".");
        return 2;
    }
    const std::size_t threads = thread_count();
    const processor_time start = now();
    std::vector<search_index_post> posts = list_site_posts(threads);
    std::vector<std::string> texts(posts.size());
    std::vector<string_list> tags(posts.size());
    {
        work_pool pool(threads, descriptor_tables::one_per_thread);
        constexpr std::size_t per_task = 256;
        for (std::size_t first = 0; first < posts.size(); first += per_task) {
            pool.submit([&, first] {
                for (std::size_t i = first; i < std::min(posts.size(), first + per_task); ++i) {
                    search_index_post post = posts[i];
                    if (read_site_post(post, texts[i]))
                        tags[i] = std::move(post.tags);
                    else
                        texts[i].clear();
                }
            });
        }
        pool.wait();
    }
    std::unordered_map<std::string, std::size_t> place;
    place.reserve(posts.size());
    for (std::size_t i = 0; i < posts.size(); ++i)
        place.emplace(posts[i].path, i);
    const processor_time read = now();
    const post_text_reader from_memory = [&](search_index_post& post, std::string& text) {
        const std::size_t i = place.at(post.path);
        text.assign(texts[i]);
        post.tags = tags[i];
        return true;
    };
    const search_index_summary summary = write_static_search_index(std::move(posts), from_memory, argv[1], threads);
    const processor_time built = now();
    print("posts listed and read", start, read);
    print("index from the posts in memory", read, built);
    std::printf("posts %zu index_bytes %llu\n", summary.posts, static_cast<unsigned long long>(summary.index_bytes));
    return summary.ok ? 0 : 1;
}
