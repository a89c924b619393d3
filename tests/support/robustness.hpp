// Support for the bad-input tests: bounded runs, runs as an unprivileged user,
// the completion line, snapshots of a site root, and the checks that a run
// lost nothing on disk and left only well-formed index files.
#pragma once

#include "test_support.hpp"

#include <map>
#include <string>
#include <vector>

namespace testkit {

// The user and group the unprivileged runs take (nobody on Debian).
inline constexpr unsigned nobody_id = 65534;

// Every bounded run is killed by SIGALRM after this many seconds, so a run
// that hangs (on a FIFO, in a link loop) fails its test instead of the suite.
inline constexpr unsigned run_time_limit = 60;

// run_mdindex with the time limit; `setup` runs in the child after it is set.
run_result run_bounded(const fs::path& root, const std::vector<std::string>& args, void (*setup)() = nullptr);

// A child setup that drops every privilege to nobody_id (exits 125 when it cannot).
void become_nobody();

// Hands the whole site root to nobody_id and lets it in, for runs after become_nobody.
void give_to_nobody(const fs::path& root);

// Checks that standard output is exactly `lines_before` (each ended by a line
// feed) followed by one completion line.
::testing::AssertionResult output_ends_with_completion(const std::string& out,
                                                       const std::string& lines_before = "");

// The lines of standard error, sorted: files are met in the order the file
// system lists a folder, so the order of two messages is not promised.
std::vector<std::string> sorted_lines(const std::string& text);

// What snapshot() gives: the bytes of every regular file by relative path.
using tree_snapshot = std::map<std::string, std::string>;

// Relative paths of every entry below `root` named like a temporary output file.
std::vector<std::string> temporary_files_below(const fs::path& root);

// Every regular file mdindex may have written below `root`: each ".xml" file
// other than config.xml (search.xml included).
std::vector<fs::path> written_xml_files(const fs::path& root);

// True when xmllint --noout accepts every file; one xmllint per batch of
// files, so a site with many list files stays quick. `report` gets its output.
bool xmllint_accepts_all(const std::vector<fs::path>& files, std::string* report = nullptr);

// The whole check after a run: no temporary file is left, every written XML
// file is well-formed and every sitemap.xml validates against the Sitemaps
// schema (that part is skipped with a note when the schema is absent).
void expect_sound_site(const fs::path& root);

// How many times `what` stands in `text`, not overlapping.
std::size_t occurrences(const std::string& text, const std::string& what);

// The text between "<num>" and "</num>" of a post list or search.xml.
std::string count_of(const std::string& list);

// The post paths of a post list's item lines, in file order.
std::vector<std::string> listed_paths(const std::string& list);

// The post paths in search.xml, sorted: hits come in walk order, which the
// file system does not promise.
std::vector<std::string> search_hits(const std::string& search_xml);

// The no-posts warning an update over a tree without posts gives.
inline const std::string no_posts_warning =
    "mdindex: _post: warning: no posts found; the index files were left as they were\n";

// Takes the lines that hold `what` out of `text` (each with its line feed)
// and returns them, in order.
std::vector<std::string> take_lines_with(std::string& text, const std::string& what);

// Child setups that run the binary on one thread or on eight, whatever the
// machine has.
void on_one_thread();
void on_eight_threads();

// Copies the site root `root`, removes every index file from the copy, runs
// `update` there on one thread and expects every file to be what `root`
// holds: the files a run on many threads wrote are those of one thread.
void expect_same_files_on_one_thread(const fs::path& root);

// Creates a FIFO (named pipe) at `path`.
void make_fifo(const fs::path& path);

} // namespace testkit
