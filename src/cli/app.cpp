// The dispatch table, the update command's completion line and timing, and
// the search command; the start-up and the update itself are update/'s.
#include "cli/app.hpp"

#include "catalogue/site_layout.hpp"
#include "io/memory_budget.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "io/work_pool.hpp"
#include "search/line_match.hpp"
#include "search/search.hpp"
#include "writers/search_xml.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <new>

namespace {

const std::string postdir(post_dir);

const std::string product_url = MDINDEX_PRODUCT_URL;

void print_greeting()
{
    std::cout << "Hello, Velnor!  " << product_url << '\n';
}

void print_completion(std::clock_t start, std::clock_t end)
{
    const double seconds = static_cast<double>(end - start) / 1000000.0;
    std::cout << "更新完成！耗时: " << seconds << "秒。(由 " << product_url << " 提供强力驱动)\n";
}

int dispatch(const std::vector<std::string>& words)
{
    if (words.size() == 1 && words[0] == "update")
        return run_update();
    if (words.size() == 2) {
        if (words[0] != "search")
            return 0;
        return run_search(words[1]);
    }
    print_greeting();
    return 1;
}

} // namespace

int run_update()
{
    const update_outcome outcome = update_site(update_memory::left_until_exit);
    print_completion(outcome.start, outcome.end);
    return outcome.status;
}

namespace {

// A search takes as long as it takes, but not all the memory: back-references
// can make the matcher grow with the line it is on, to gigabytes.
constexpr std::size_t most_search_memory = std::size_t{1} << 30;

void limit_search_memory()
{
    const std::size_t physical = physical_memory_bytes();
    limit_data_memory(physical == 0 ? most_search_memory : std::min(most_search_memory, physical / 4));
}

constexpr const char* out_of_memory_while_matching = "out of memory while matching";

// A search whose matcher failed or ran out of memory found neither hits nor
// their absence: the run stops, and search.xml keeps the last result.
search_result search_or_stop(const std::string& keyword)
{
    try {
        return search_posts(postdir, keyword, thread_count());
    } catch (const matching_failed& failure) {
        throw error_stop("search: " + keyword, failure.what());
    } catch (const std::bad_alloc&) {
        throw error_stop("search: " + keyword, out_of_memory_while_matching);
    }
}

} // namespace

int run_search(const std::string& keyword)
{
    limit_search_memory();
    stop_on_matcher_fault(report_text("search: " + keyword, out_of_memory_while_matching), exit_error_stop);
    const search_result result = search_or_stop(keyword);
    // Not searched is not "no hits": search.xml keeps the last result.
    if (result.keyword == keyword_state::too_complex)
        throw error_stop("search", "keyword too complex: " + result.reason);
    if (result.keyword == keyword_state::invalid)
        report_warning("search", "invalid keyword: " + result.reason);
    write_whole_output(std::string(search_file_name), search_xml_text(result.hits, result.seconds));
    return write_failure_count() == 0 ? 1 : exit_write_failure;
}

int run_mdindex(const std::vector<std::string>& words)
{
    prepare_process_for_runs();
    return run_reporting_stops(words.empty() ? "mdindex" : words[0], [&words] {
        prepare_site();
        return dispatch(words);
    });
}
