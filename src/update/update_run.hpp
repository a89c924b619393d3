// The update of a site root's index files (scan, orderings, writers) and the
// start-up every run of a site does, shared by mdindex, mdindex-publish and
// mdindex-serve (which may run it in-process).
//
// The error rule: what stops a run is thrown as error_stop;
// run_reporting_stops reports it once and returns exit_error_stop.
#pragma once

#include "catalogue/kept_posts.hpp"
#include "io/work_pool.hpp"
#include "writers/list_skips.hpp"
#include "writers/post_list.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <vector>
#include <functional>
#include <memory>
#include <string>

// Exit statuses beyond the dispatch table's 0 and 1.
inline constexpr int exit_error_stop = 2;    // the run stopped on an error
inline constexpr int exit_write_failure = 3; // some output file could not be written

// The process settings a run needs: the allocator tuned for large blocks, a
// write past the file-size limit failing instead of the signal ending the
// run, the temporaries removed when a signal does.
void prepare_process_for_runs();

// The same for a process that goes on and runs update after update (its own
// signal handling kept): the allocator also keeps what a run freed for the next.
void prepare_process_for_repeated_runs();

// The start-up of every run in a site root (the working folder): the post
// and tag folders made where missing, config.xml read and its unknown
// elements warned of.
void prepare_site();

// Runs `run`; what stops it (error_stop, out of memory, any exception) is
// reported once, naming `name` where the error names no path, and gives
// exit_error_stop. Otherwise `run`'s status.
int run_reporting_stops(const std::string& name, const std::function<int()>& run);

struct update_outcome {
    int status = 1;         // 1, or exit_write_failure
    std::clock_t start = 0; // processor time when the work began (after the lock)
    std::clock_t end = 0;   // and when it ended
};

// Whether what the update built may be left for the system to take back at
// exit (a process that ends right after) or must be freed (a process that
// goes on).
enum class update_memory { left_until_exit, freed };

// The update as `mdindex update` runs it after start-up: the site locked,
// the posts scanned, every index file written that changed. Errors are thrown.
update_outcome update_site(update_memory memory);

// What a process that goes on keeps from one update to the next: the
// catalogue, and what its lists' files were left as. The lists' record
// belongs to the catalogue kept with it; once that is forgotten (in doubt)
// the next run writes every list again.
struct kept_update {
    kept_posts posts;
    kept_lists lists;
    // Where each run renders its item lines, the same memory run after run.
    std::shared_ptr<line_storage> line_room;
    per_post_vectors run_vectors;

    // Where no folder's entries changed and every other post is reusable,
    // the posts (by their post_id) the next run reads again in the kept
    // catalogue itself, with no walk; none otherwise.
    std::optional<std::vector<std::size_t>> read_in_place;
    // Where no folder's sub-folders changed: the folders where a post was
    // made, removed or renamed, the only listings that may differ. The kept
    // catalogue is read in place where they still list what it met in them
    // (a post renamed over another); else they alone are listed again.
    std::set<std::string> listings_to_compare;

    // What `changes` names is forgotten: posts to read again, list files to
    // take as they are found.
    void forget(const post_changes& changes)
    {
        read_in_place.reset();
        listings_to_compare.clear();
        std::vector<std::size_t> named;
        const bool listed = !changes.everything && changes.folders.empty() && !changes.entries_changed && posts.serial() != 0;
        bool found = listed;
        for (auto path = changes.posts.begin(); found && path != changes.posts.end(); ++path) {
            const std::optional<std::size_t> post = posts.find_any(*path);
            found = post.has_value();
            if (found)
                named.push_back(*post);
        }
        posts.forget(changes);
        lists.forget(changes);
        // Every post not named must be reusable as it is.
        if (found && posts.size() + named.size() == posts.catalogue().post_count()) {
            std::sort(named.begin(), named.end());
            read_in_place = std::move(named);
        }
        if (listed)
            listings_to_compare = changes.entry_folders;
    }

    void forget_all()
    {
        read_in_place.reset();
        listings_to_compare.clear();
        posts.forget_all();
        lists = kept_lists();
    }
};

// The same update for a process that goes on and keeps the catalogue
// between runs: a post `kept` has is not read again, and `kept` then holds
// this run's catalogue. A post list none of whose posts, then or now, was
// read again, added, removed or moved in the order, and whose file is the
// version the last run left, is not written again. The work runs on `pool`,
// which the process keeps too (idle between runs). The index files are the
// same as update_site's. On an error `kept` is left empty, so the next run
// reads every post and writes every list.
update_outcome update_site(kept_update& kept, work_pool& pool);
