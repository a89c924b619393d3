// The static search index: what the front end fetches, a few pieces a query, to search a site
// on a plain static host. Posting lists of the trigrams of every post's case-folded text (and
// apart, of its title and tags), sharded by trigram hash, list the posts that may hold a
// keyword's literals or a word; a catalogue in chunks of 128 posts names them. Layout, in the
// index folder:
//   manifest.json        the generation, the counts, the delta's name (written last)
//   bG/t/N.bin           posting list shard N of base generation G
//   bG/c/N.txt           the posts with ids 128N..128N+127 (hash, path, tags)
//   delta-HASH.bin       posts added or changed since the base, the base ids no longer live
// A base post's id is its walk position when the base was built; the walk order of the others
// is kept by the delta, so a publish after a few changes rewrites the delta and the manifest
// only. The base is built again when the delta would pass 1% of it or the old posts' order changed.
// Every piece is written to a temporary file and renamed into place; one whose bytes are the
// same is left as it is.
#pragma once

#include "catalogue/catalogue.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct search_index_post {
    std::string path; // the post path, "_post/..."
    string_list tags; // as the header reader found them
};

// Reads the post into `text`, and may set its tags from what it read; false when it cannot be
// read (it is indexed as empty). Called on several threads at once, for different posts.
using post_text_reader = std::function<bool(search_index_post& post, std::string& text)>;

struct search_index_summary {
    bool ok = true;               // every piece was written (failures are reported on standard error)
    bool rebuilt = false;         // a new base was built (else the delta only)
    std::size_t posts = 0;
    std::size_t delta_posts = 0;  // posts in the delta
    std::uint64_t index_bytes = 0;   // the pieces the manifest names, with it
    std::uint64_t written_bytes = 0; // the pieces this run wrote anew
    std::size_t written_pieces = 0;
};

inline constexpr std::size_t search_chunk_posts = 128;

// Writes (or brings up to date) the index of `posts`, in walk order, in `index_dir`, reading
// each post with `read` on `threads` threads. A new base's lists wait meanwhile in a scratch
// file of about the index's size in `index_dir`, which has no name (or loses it once open).
search_index_summary write_static_search_index(std::vector<search_index_post> posts, const post_text_reader& read,
                                               const std::string& index_dir, std::size_t threads);
