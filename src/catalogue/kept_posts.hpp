// The catalogue a long-lived process keeps between updates, and the changes
// that tell which of its posts must be read again: a later scan takes every
// other post's header from it instead of opening the file.
#pragma once

#include "catalogue/catalogue.hpp"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What changed in the post tree since the last update, as a watcher saw it.
struct post_changes {
    bool everything = false;       // in doubt: no kept header is to be trusted
    std::set<std::string> posts;   // post paths ("_post/a/b.md") changed, added or removed
    std::set<std::string> folders; // folders ("_post/a") whose every post is to be read again

    void add(const post_changes& more);
    bool empty() const { return !everything && posts.empty() && folders.empty(); }
};

// A post of the kept catalogue whose header a scan may take as it is.
struct kept_post {
    const post_catalogue* catalogue;
    std::size_t index;
    bool tags_cut;
};

// Per post of a scanned catalogue: whether its header may be reused (only a
// regular file met by its own path, opened, with no other link to it that
// could change it unseen), and whether its tags were cut.
struct kept_marks {
    std::vector<bool> trusted;
    std::vector<bool> tags_cut;
};

class kept_posts {
public:
    // Keeps the catalogue of a completed scan, with the marks the scan gave.
    void keep(post_catalogue&& catalogue, const kept_marks& marks);
    // The posts `changes` names are forgotten; everything, when in doubt.
    void forget(const post_changes& changes);
    void forget_all();

    // The kept header of the post at `path`, if it may be reused. Safe to
    // call from many threads at once while nothing else changes this.
    const kept_post* find(std::string_view path) const;
    std::size_t size() const { return by_path_.size(); }

private:
    post_catalogue catalogue_;
    std::unordered_map<std::string_view, kept_post> by_path_; // views into catalogue_.md_files
};
