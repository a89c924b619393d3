// The catalogue of one update run, and the small helpers every stage shares.
//
// The error rule of catalogue/: nothing is returned as an error code. A
// folder the scan cannot read, and an error that belongs to the process or
// the machine (is_failure_of_the_run), are thrown as error_stop; a post that
// cannot be opened is kept with an empty header and handed back to the
// caller to tell; the walk leaves every other choice to its visitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

using string_list = std::vector<std::string>;
using string_lists = std::vector<string_list>;
using string_list_tables = std::vector<string_lists>;

// A post by its place in walk order: the order in which the scan met the
// posts, and the order in which every per-post sequence of the catalogue
// stands for the whole run. The orderings never move the posts' values;
// they produce a post_order (writers/ordering.hpp) that lists post_ids.
enum class post_id : std::uint32_t {};

inline std::size_t index_of(post_id post)
{
    return static_cast<std::size_t>(post);
}

inline post_id post_at(std::size_t walk_position)
{
    return static_cast<post_id>(walk_position);
}

using post_ids = std::vector<post_id>;

// Everything one update run knows about the site. Every per-post sequence
// is indexed by post_id; the class tables by class position, their post
// lists naming posts by post_id in walk order.
struct post_catalogue {
    string_list md_files;   // post paths ("_post/..."), after slash_transform
    string_list md_titles;  // file names without ".md", after slash_transform
    string_list md_updates; // modification times as time texts
    string_list md_dates;   // header dates, or empty
    string_lists md_tags;   // header tags, in header order

    string_list main_classes;
    string_lists sub_classes;                 // per main class, "linux", "linux/kernel", ...
    std::vector<post_ids> class_posts;        // per main class, every post below it
    std::vector<std::vector<post_ids>> sub_class_posts; // per main class, per sub class

    std::size_t post_count() const { return md_files.size(); }
};

// Local time as "%Y-%m-%d %H:%M:%S"; empty when the conversion fails or the
// text would not fit 19 characters (years past 9999).
std::string time2str(std::time_t t);

// Turns every backslash into "/", in place.
void slash_transform(std::string& s);

