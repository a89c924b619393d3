// Catalogue ordering: greatest key first, with the per-post sequences kept in step.
#pragma once

#include "catalogue/catalogue.hpp"
#include "io/work_pool.hpp"

#include <vector>

// The posts in the order a list names them: entry i is the post at list
// position i. Built from walk order by the orderings, never by hand.
struct post_order {
    post_ids posts;
};

// Every post in walk order.
post_order walk_order(std::size_t post_count);

// `from` reordered by `key` (indexed by post_id), greatest first, equal keys
// as sort_pair leaves them when the sequences stand in `from`'s order.
post_order order_by_key(const string_list& key, const post_order& from);

// Below this many posts an ordering runs on the calling thread, where
// tasks would cost more than they save.
constexpr std::size_t shared_ordering_from = 50000;

// The same order, its stages shared out to `pool` as tasks of their own
// when `from` holds at least `shared_from` posts; meanwhile the calling
// thread also runs the pool's other tasks.
post_order order_by_key(const string_list& key, const post_order& from, work_pool& pool,
                        std::size_t shared_from = shared_ordering_from);

