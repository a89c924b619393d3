// The post lists a process that keeps its catalogue between updates may
// leave unwritten: those whose bytes cannot have changed since its last run.
//
// A list's bytes are its count and its members' item lines in catalogue
// order. A member kept from the last run (its header not read again) has the
// same line, and a list all of whose members, now and then, were kept has
// the same members; only their order may differ, where the exchange sort's
// ties among equal update times turn with posts elsewhere. So a list need
// not be written when none of its members now or then was read again, added
// or removed, none moved against the other kept posts in the catalogue order,
// and its file is still the version the last run wrote or found equal
// (its device, inode, size, modification and status change times), so that
// a list edited or removed by hand is written again.
#pragma once

#include "catalogue/catalogue.hpp"
#include "catalogue/kept_posts.hpp"
#include "io/output_file.hpp"
#include "writers/post_list.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// What a run left of a list of every post (mdfiles.xml, archive.xml), so
// that the next may copy the lines that stay from the file instead of
// writing them again. The version was taken right after the write, within
// the file system's clock tick, so a change in that tick would show no other
// version; such a change is a write to the file in place, which the watcher
// tells (post_changes::index_files), and the record is then forgotten.
struct kept_long_list {
    std::vector<std::uint64_t> item_starts; // where each item line begins, and where the last ends
    std::vector<std::uint32_t> places;      // by post_id: the index of its item line
    file_version version;                   // of the file as written
};

// What a run of such a process leaves for its next run.
struct kept_lists {
    // The serial (kept_posts::serial) of the catalogue the run kept; 0 for none.
    std::uint64_t catalogue_serial = 0;
    std::vector<catalogue_position> positions; // by post_id of that catalogue
    std::unordered_map<std::string, file_version> versions; // by list path
    std::unordered_map<std::string, kept_long_list> long_lists; // by list path

    // Lets go of the long lists `changes` says may have been changed by
    // hand: named among its index files, or below a folder it names (whose
    // watch may have been lost), or all when changes went unseen.
    void forget(const post_changes& changes);
};

// The last run's version of a list of every post, as this run may copy from it.
struct last_long_list {
    const kept_long_list* list = nullptr;    // none: nothing to copy from
    std::span<const std::uint32_t> kept_ids; // this run's post_id -> its post_id in the last run + 1, or 0
};

// This run's posts against the kept catalogue they were scanned from.
struct kept_run {
    const post_catalogue& last; // the kept catalogue; what was not taken from it is still in place
    std::span<const std::uint32_t> kept_ids; // by post_id: its post_id in `last` + 1, or 0 where read
    const kept_lists& lists;
    // Where the kept catalogue was read again in place (then `last` is this
    // run's catalogue, whose posts stand where they stood): the tags the
    // posts read again had, by post_id.
    const std::vector<std::pair<std::size_t, string_list>>* tags_before = nullptr;
};

class list_skips {
public:
    // Every list is written; their versions are recorded for the next run.
    list_skips() = default;
    // The lists of this run that cannot have changed since `from`, once
    // mark_moved has been given the catalogue order.
    list_skips(const std::string& postdir, const kept_run& from, const post_catalogue& catalogue);
    // Counts as changed the kept posts that moved against the other kept
    // ones between the last run's catalogue order and `posts`' (where ties
    // among equal update times turned).
    void mark_moved(const post_catalogue& catalogue, const settled_posts& posts);

    // This run's posts that count as changed for their lists, in walk order.
    const post_ids& changed_posts() const { return changed_posts_; }
    // Whether a post of the last run that is not among this run's kept ones
    // stood in the list at `path` then.
    bool lost_a_member(const std::string& path) const { return lost_member_lists_.count(path) != 0; }
    // Whether a list of every post (mdfiles.xml, archive.xml) may differ:
    // not when this run's posts are the last run's, all kept, met in the same order.
    bool all_posts_changed() const { return !planned_ || any_change_; }
    // Whether any of `members` counts as changed.
    bool any_changed(std::span<const post_id> members) const;

    // Whether the list at `path` is to be written: `changed` (by the tests
    // above), or its file is not the version recorded. A list left as it is
    // keeps its recorded version for the next run. Called from one thread at a time.
    bool must_write(const std::string& path, bool changed);
    // Lets go of the folder must_write keeps open, once no list is left to look at.
    void done_looking() { looked_in_fd_.reset(); }
    // The version a written list's file got (none when its write failed).
    // Called from any thread.
    void written(const std::string& path, const std::optional<file_version>& version);

    // The last run's version of the list of every post at `path`, whose
    // kept posts' lines are this run's; none outside a kept run. Any thread.
    last_long_list last_version_of(const std::string& path) const;
    // What this run wrote at `path`, for the next run's last_version_of.
    // Called from any thread.
    void long_list_written(const std::string& path, kept_long_list&& list);

    // Leaves for the next run what this one recorded, with the catalogue
    // order; the caller then names the catalogue they belong to.
    void keep(kept_lists& into, const settled_posts& posts);

private:
    void mark_changed(post_id post);
    void note_lost_members(const std::string& postdir, const kept_run& from);
    std::optional<file_version> version_now(const std::string& path);

    bool planned_ = false;
    bool any_change_ = false;
    std::vector<bool> changed_; // by post_id
    post_ids changed_posts_;
    std::unordered_set<std::string> lost_member_lists_;
    std::span<const std::uint32_t> kept_ids_;
    const std::vector<catalogue_position>* last_positions_ = nullptr;
    const std::unordered_map<std::string, file_version>* last_versions_ = nullptr;
    const std::unordered_map<std::string, kept_long_list>* last_long_lists_ = nullptr;

    // The folder of the list last looked at, open: most lists are tag lists, all in one folder.
    std::string looked_in_;
    unique_fd looked_in_fd_;

    std::mutex mutex_; // guards what follows
    std::vector<std::pair<std::string, std::optional<file_version>>> recorded_;
    std::unordered_map<std::string, kept_long_list> long_lists_written_;
};
