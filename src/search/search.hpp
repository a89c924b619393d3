// The search run: the posts with a line matching a basic regular expression.
//
// The error rule of search/: a keyword that cannot be searched for is a
// result (keyword_state), not an error; a post or folder that cannot be read
// is passed over with a line on standard error; an error of the process or
// the machine (is_failure_of_the_run) is thrown as error_stop.
#pragma once

#include "catalogue/catalogue.hpp"

#include <functional>
#include <string>
#include <vector>

// How the keyword came out of the compiler.
enum class keyword_state {
    compiled,    // searched for
    invalid,     // not a basic regular expression: it matches no line
    too_complex, // nested too deep or too large to compile within bounds
};

struct search_result {
    keyword_state keyword = keyword_state::compiled;
    std::string reason; // why the keyword is invalid or too complex
    string_list hits;   // post paths, in walk order
    double seconds = 0; // processor time of the walk and the matching
};

// Walks `postdir` (relative to the working directory) and finds every post
// with a line matching `keyword` (POSIX basic syntax, case-sensitive, bytes as
// bytes). A post or folder that cannot be read is skipped with a line on
// standard error. The posts are shared out to `threads` threads; the hits
// are in walk order whatever their number. Writes nothing; several searches
// may run at once.
// `on_hit`, when given, is called with each hit as the walk comes to it, in
// walk order, on the calling thread, before the search ends.
using hit_sink = std::function<void(const std::string& path)>;
search_result search_posts(const std::string& postdir, const std::string& keyword, std::size_t threads,
                           const hit_sink& on_hit = {});

// The same search for several keywords in one walk, so that searches asked
// for at once share the reading of the posts: each post is read once, up to
// the first line that leaves no keyword unmatched. One result per keyword,
// in their order, each as search_posts would give it (`seconds` is the whole
// walk's); `on_hit` hears the index of the keyword and the hit, in walk
// order for each keyword. With `keep_hits` false the results hold no hits,
// only their count in `hit_count` (which is set in every case).
inline constexpr std::size_t most_keywords_together = 64;
using keyword_hit_sink = std::function<void(std::size_t keyword, const std::string& path)>;
struct keyword_result {
    search_result result;
    std::size_t hit_count = 0;
};
std::vector<keyword_result> search_posts_together(const std::string& postdir, const std::vector<std::string>& keywords,
                                                  std::size_t threads, const keyword_hit_sink& on_hit,
                                                  bool keep_hits);
