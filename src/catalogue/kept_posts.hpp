// The catalogue a long-lived process keeps between updates, and the changes
// that tell which of its posts must be read again: a later scan takes every
// other post's header from it instead of opening the file.
#pragma once

#include "catalogue/catalogue.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What changed in the post tree since the last update, as a watcher saw it.
struct post_changes {
    bool everything = false;       // in doubt: no kept header is to be trusted
    std::set<std::string> posts;   // post paths ("_post/a/b.md") changed, added or removed
    std::set<std::string> folders; // folders ("_post/a") whose every post is to be read again
    // Index files below _post/ ("_post/mdfiles.xml") written to in place or
    // whose status changed: not by an update, which only renames new files
    // over old ones. No update is asked for them, but a kept run does not
    // take their last version as it left it.
    std::set<std::string> index_files;
    // Index files may have changed unseen (before their folders were watched).
    bool index_files_unseen = false;
    // A folder below _post/ may list other folders than the last update met
    // (one made, removed or renamed), or changes went unseen. Without one,
    // the posts named above and the listings of entry_folders below are
    // all the update needs to read.
    bool entries_changed = false;
    // Folders below _post/ ("_post/a") where a post was made, removed or
    // renamed (over another, as many editors save): only their own
    // listings may differ, which the update compares with the kept
    // catalogue before it takes the rest of the tree as it was.
    std::set<std::string> entry_folders;

    void add(const post_changes& more);
    // Whether nothing asks for an update (what happened to index files does not).
    bool empty() const { return !everything && posts.empty() && folders.empty(); }
};

// Per post of a scanned catalogue: whether its header may be reused (only a
// regular file met by its own path, opened, with no other link to it that
// could change it unseen), whether its tags were cut, and its path's hash
// (path_hash) where it may be reused.
struct kept_marks {
    std::vector<bool> trusted;
    std::vector<bool> tags_cut;
    std::vector<std::uint64_t> path_hashes;
    // Per post, where a kept scan took it from the kept catalogue: its
    // post_id there + 1; 0 where it was read.
    std::vector<std::uint32_t> kept_ids;
};

std::uint64_t path_hash(std::string_view path);

class kept_posts {
public:
    // Keeps the catalogue of a completed scan, with the marks the scan gave.
    void keep(post_catalogue&& catalogue, kept_marks&& marks);
    // The posts `changes` names are forgotten; everything, when in doubt.
    void forget(const post_changes& changes);
    void forget_all();

    // The kept post at `path` (whose path_hash is `hash`), if its header may
    // be reused. Safe to call from many threads at once while only take
    // changes this.
    std::optional<std::size_t> find(std::string_view path, std::uint64_t hash) const;
    // Post `p`'s title, update time, date and tags, moved out: a scan takes
    // each kept post once, and the kept catalogue is replaced after it.
    // Threads may take different posts at once.
    void take(std::size_t p, std::string& title, std::string& update, std::string& date, string_list& tags);
    bool tags_cut(std::size_t p) const { return marks_.tags_cut[p]; }
    // Whether kept post `p` may be reused, and its path's hash where it may.
    bool usable(std::size_t p) const { return p < usable_.size() && usable_[p]; }
    std::uint64_t path_hash_of(std::size_t p) const { return marks_.path_hashes[p]; }
    // How many posts may be reused.
    std::size_t size() const { return usable_count_; }
    // The kept post at `path`, reusable or not.
    std::optional<std::size_t> find_any(std::string_view path) const;
    // For a run that changes the kept catalogue in place: moves it out with
    // its marks, false (nothing moved) when nothing is kept. The next keep
    // takes them back, the table of path hashes still standing for them
    // when no post moved; give_back returns them unchanged.
    bool lend(post_catalogue& catalogue, kept_marks& marks);
    void give_back(post_catalogue&& catalogue, kept_marks&& marks);
    // The kept catalogue: until the next keep, what a scan did not take from
    // it stays in place (the classes' posts, every post's path, the headers
    // of the posts not taken).
    const post_catalogue& catalogue() const { return catalogue_; }
    // Tells one kept catalogue from another: a number of its own for each
    // keep in the process, 0 while nothing is kept.
    std::uint64_t serial() const { return serial_; }

private:
    bool keep_in_place(post_catalogue& catalogue, kept_marks& marks);
    bool keep_lent(post_catalogue& catalogue, kept_marks& marks);
    bool place(std::uint64_t hash, std::size_t p);

    post_catalogue catalogue_;
    kept_marks marks_;
    std::vector<bool> usable_;          // trusted and not forgotten since
    std::size_t usable_count_ = 0;
    std::vector<std::uint32_t> slots_;  // open addressing by path hash: post + 1, or 0
    std::uint64_t serial_ = 0;
    bool lent_ = false; // the catalogue and marks are out with a run
};
