// The folder a publish writes (OUT): the refusals that keep a mistyped --out
// from touching a byte, the marker file that makes a folder one of ours, and
// the removal of what is no longer published.
#pragma once

#include "io/file.hpp"
#include "io/work_pool.hpp"
#include "publish/site_files.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Errors: every function throws error_stop naming OUT as given (or the file
// inside it) with the reason; nothing in OUT is changed before the checks pass.

struct out_folder {
    std::string shown;   // OUT as given on the command line, for messages
    std::string real;    // absolute, every link resolved
    unique_fd fd;
    unique_fd marker;    // held under an exclusive lock for the whole run
    folder_identity identity;
};

// OUT as the user named it, made absolute from the working directory.
std::string absolute_out_path(const std::string& out);

// Refuses an OUT that is a link or not a folder, the site root, a folder
// above it or inside _post/, and a non-empty folder without the marker.
// `absolute` is OUT from absolute_out_path; the roots are real paths.
void check_out_folder(const std::string& absolute, const std::string& shown, const std::string& root_real,
                      const std::string& posts_real);

// Creates OUT when missing, writes the marker when absent and locks it; a
// second publish into the same OUT waits for the first.
out_folder open_out_folder(const std::string& absolute, const std::string& shown);

// Removes every file of OUT for which `keep(path)` is false, and every folder
// not in `folders` (sorted: the folders the published files lie in) with all
// inside it, never following a link; a folder a task on the pool `pool()`
// gives, asked for only when more than OUT itself is listed. Only OUT
// itself and the folders for which `may_hold_strays(folder)` is true are
// listed. `keep` is called on any thread. Returns how many files were removed.
std::size_t remove_unpublished(const out_folder& out, const std::vector<std::string>& folders,
                               const std::function<bool(std::string_view)>& keep,
                               const std::function<bool(const std::string&)>& may_hold_strays,
                               const std::function<work_pool&()>& pool);

// Removes the file, or the folder with all inside it, at `name` in the folder
// open at `parent`, links as links; returns how many files went.
std::size_t remove_out_entry(int parent, const std::string& name);
