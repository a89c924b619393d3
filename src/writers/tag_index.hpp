// The tag index _post/tag.xml and one post list per tag in _post/_tag/.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/list_skips.hpp"
#include "writers/post_list.hpp"

#include <cstdint>
#include <span>
#include <vector>

// Every post's tags as numbers, by post_id, and every tag's posts: numbers
// count distinct tags in order of first use in walk order. Made apart from
// the writing, so it can be made while the catalogue is being ordered.
struct numbered_tags {
    string_list names;                  // number -> tag
    std::vector<std::uint32_t> numbers; // the tags of post p: [starts[p], starts[p + 1])
    std::vector<std::uint32_t> starts;
    // The posts of tag number k, in walk order, a post once per time it
    // carries the tag: [post_starts[k], post_starts[k + 1]) of posts.
    post_ids posts;
    std::vector<std::uint32_t> post_starts;

    std::span<const post_id> posts_of(std::size_t number) const
    {
        return std::span<const post_id>(posts).subspan(post_starts[number], post_starts[number + 1] - post_starts[number]);
    }
};

// Below this many posts the tags are numbered on the calling thread, where
// tasks would cost more than they save.
constexpr std::size_t shared_numbering_from = 50000;

// With its work shared out to `pool` from `shared_from` posts.
numbered_tags number_tags(const post_catalogue& catalogue, work_pool& pool,
                          std::size_t shared_from = shared_numbering_from);

// The distinct tags in order of first use in catalogue order, as tag.xml and
// the site map list them: by the position of the first post carrying them,
// the tags first used by one post in the order that post names them.
struct ordered_tags {
    std::vector<std::uint32_t> numbers;              // tag numbers, in that order
    string_list names;                               // their names
    std::vector<catalogue_position> first_positions; // the post that first carries each
};
ordered_tags order_tags(const numbered_tags& tags, const settled_posts& posts);

// Writes every tag's list and, once all are written, tag.xml in `order`:
// all as tasks of `pool`, which the caller waits for. With `skips`, only
// the lists it says must be written are; tag.xml always is.
void output_tag_xml(const std::string& postdir, const post_catalogue& catalogue, const numbered_tags& tags,
                    const ordered_tags& order, const settled_posts& posts, work_pool& pool,
                    list_skips* skips = nullptr);

