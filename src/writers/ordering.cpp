// Catalogue ordering by a key, greatest first, in the exact order the
// neighbour-exchange sort leaves, computed in O(n log n).
#include "writers/ordering.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

bool cmp_string(std::string a, std::string b)
{
    // std::string compares through char_traits<char>, which compares as unsigned char.
    return a.compare(b) > 0;
}

bool cmp_size_t(std::size_t a, std::size_t b)
{
    return a < b;
}

// Why the order below equals the exchange sort's. A pass carries the element
// at the front rightwards, past every key not smaller than it, and hands over
// to the first strictly smaller key it meets; the last one carried settles at
// the end of the unsorted part. Fix a key value k:
//  - A carried key <= k passes every key > k, so the posts with keys <= k
//    undergo, among themselves, exactly the passes the sort would make on them
//    alone: greater keys never change the order of the k posts.
//  - Among the keys <= k, only whether a key is smaller than k matters to
//    the k posts. While smaller posts remain unsorted, each pass settles one
//    of them, and the pattern of k posts and smaller ones loses its first
//    smaller post; if the unsorted part starts with a k post, that post moves
//    past the other k posts before the first smaller one. So the k posts
//    before the first smaller post form a queue that rotates once per smaller
//    post, and as that post leaves, the k posts behind it join at the back.
//  - Once no smaller post is left, the passes reverse the k posts.
// Hence the k posts end as the queue read back to front, where the queue
// takes the k posts in their order before the call and rotates once for every
// smaller post that comes after the first k post.
namespace {

using positions = std::vector<std::size_t>;
// The keys in the order before the call; they view the catalogue's texts.
using key_views = std::vector<std::string_view>;

// How far ahead the gathering loops below ask for the element they will
// read: the elements lie far apart, and each one is a cache miss.
constexpr std::size_t prefetch_distance = 16;
// Fenwick tree over slots 0..size-1 (index 0 of the vector is unused). Its
// counts stay below 2^32 and half-width entries keep more of it in cache.
using counts = std::vector<std::uint32_t>;

void count_add(counts& tree, std::size_t slot)
{
    for (std::size_t i = slot + 1; i < tree.size(); i += i & (~i + 1))
        ++tree[i];
}

void count_remove(counts& tree, std::size_t slot)
{
    for (std::size_t i = slot + 1; i < tree.size(); i += i & (~i + 1))
        --tree[i];
}

// Total count in slots [0, end).
std::size_t count_before(const counts& tree, std::size_t end)
{
    std::size_t total = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1))
        total += tree[i];
    return total;
}

// Every one of `size` slots counted once, built in linear time.
void fill_all_slots(counts& tree, std::size_t size)
{
    tree.assign(size + 1, 0);
    for (std::size_t i = 1; i <= size; ++i) {
        tree[i] += 1;
        const std::size_t parent = i + (i & (~i + 1));
        if (parent <= size)
            tree[parent] += tree[i];
    }
}

// The slot holding the count with 0-based rank `rank`.
std::size_t slot_of_rank(const counts& tree, std::size_t rank)
{
    std::size_t step = 1;
    while (step * 2 < tree.size())
        step *= 2;
    std::size_t i = 0;
    for (; step > 0; step /= 2) {
        if (i + step < tree.size() && tree[i + step] <= rank) {
            i += step;
            rank -= tree[i];
        }
    }
    return i;
}

// A key's first bytes packed big-endian, so that comparing words compares
// bytes as unsigned values. The last byte holds the length, capped: with the
// zero padding this keeps the order of texts that are a prefix of another,
// and equal words mean equal texts unless both are longer than the prefix.
// Date texts and time texts fit whole, so sorting rarely reads a key itself.
constexpr std::size_t prefix_words = 3;
constexpr std::size_t prefix_bytes = prefix_words * 8 - 1;

struct sort_entry {
    std::uint64_t word[prefix_words];
    std::size_t post;
};

sort_entry entry_of(std::string_view text, std::size_t post)
{
    sort_entry e{};
    e.post = post;
    const std::size_t used = std::min(text.size(), prefix_bytes);
    for (std::size_t b = 0; b < prefix_bytes; ++b) {
        const std::uint64_t byte = b < used ? static_cast<unsigned char>(text[b]) : 0;
        e.word[b / 8] = (e.word[b / 8] << 8) | byte;
    }
    std::uint64_t& last = e.word[prefix_words - 1];
    last = (last << 8) | std::min(text.size(), prefix_bytes + 1);
    return e;
}

// <0, 0, >0 as the keys of `a` and `b` compare.
int compare_keys(const sort_entry& a, const sort_entry& b, const key_views& key)
{
    for (std::size_t w = 0; w < prefix_words; ++w) {
        if (a.word[w] != b.word[w])
            return a.word[w] < b.word[w] ? -1 : 1;
    }
    const bool whole = (a.word[prefix_words - 1] & 0xff) <= prefix_bytes;
    return whole ? 0 : key[a.post].compare(key[b.post]);
}

// indices_by_key for keys that mostly repeat (a date, a modification
// second): the distinct keys are sorted, and the posts placed by their key's
// rank in one stable counting pass. False, with nothing done, when more than
// `most_distinct` keys differ.
bool indices_by_repeated_key(const key_views& key, std::size_t most_distinct, positions& order,
                             std::vector<bool>& run_start)
{
    const std::size_t n = key.size();
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::string_view> distinct;
    std::vector<std::uint32_t> id_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Once the catalogue has been reordered, the keys' bytes lie far apart.
        if (i + prefetch_distance < n)
            __builtin_prefetch(key[i + prefetch_distance].data());
        const auto [it, is_new] = ids.try_emplace(key[i], static_cast<std::uint32_t>(distinct.size()));
        if (is_new) {
            if (distinct.size() == most_distinct)
                return false;
            distinct.push_back(key[i]);
        }
        id_of[i] = it->second;
    }
    std::vector<std::uint32_t> by_key(distinct.size());
    for (std::uint32_t id = 0; id < by_key.size(); ++id)
        by_key[id] = id;
    // string_view compares bytes as unsigned values, as cmp_string does.
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return distinct[a] > distinct[b]; });
    // Where each key's run begins in the result.
    std::vector<std::size_t> run_of_id(distinct.size()), count(distinct.size(), 0);
    for (std::size_t i = 0; i < n; ++i)
        ++count[id_of[i]];
    std::size_t at = 0;
    run_start.assign(n, false);
    for (const std::uint32_t id : by_key) {
        run_of_id[id] = at;
        run_start[at] = true;
        at += count[id];
    }
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        order[run_of_id[id_of[i]]++] = i;
    return true;
}

// Post indices by key, greatest first; equal keys by index, so each run of
// equal keys lists its posts in their order before the call. `run_start`
// marks the first post of every run.
positions indices_by_key(const key_views& key, std::vector<bool>& run_start)
{
    positions order;
    if (indices_by_repeated_key(key, key.size() / 8 + 16, order, run_start))
        return order;

    const std::size_t n = key.size();
    std::vector<sort_entry> entries(n);
    for (std::size_t i = 0; i < n; ++i)
        entries[i] = entry_of(key[i], i);
    std::sort(entries.begin(), entries.end(), [&key](const sort_entry& a, const sort_entry& b) {
        const int c = compare_keys(a, b, key);
        return c != 0 ? c > 0 : a.post < b.post;
    });

    order.resize(n);
    run_start.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = entries[i].post;
        run_start[i] = i == 0 || compare_keys(entries[i - 1], entries[i], key) != 0;
    }
    return order;
}

// Rewrites the posts of one key value, [first, last) of `order` in their
// order before the call, into the order the exchange sort leaves them in.
// `smaller_before[x]` counts the posts before position x with smaller keys,
// and `smaller_total` all posts with smaller keys. The queue lives in a
// circle of slots with a moving front, so a rotation is one step of the
// front and a push is an insertion before it. A post inserted at index j
// among the posts pushed so far ends in the j-th slot still free when the
// slots are handed out from the last push backwards.
void order_equal_keys(positions::iterator first, positions::iterator last,
                      const std::vector<std::uint32_t>& smaller_before, std::size_t smaller_total,
                      positions& pushed_at, counts& slots, positions& ordered)
{
    const std::size_t m = static_cast<std::size_t>(last - first);
    pushed_at.resize(m);
    std::size_t front = 0;
    std::size_t smaller_so_far = smaller_before[first[0]];
    for (std::size_t t = 0; t < m; ++t) {
        if (t + prefetch_distance < m)
            __builtin_prefetch(&smaller_before[first[t + prefetch_distance]]);
        // A push goes just before the front, which then moves up one slot.
        pushed_at[t] = front;
        if (t > 0)
            ++front;
        const std::size_t size = t + 1;
        // A k post is not smaller than itself, so the count before the next
        // k post is also the count up to and including it.
        const std::size_t up_to = t + 1 < m ? smaller_before[first[t + 1]] : smaller_total;
        const std::size_t rotations = up_to - smaller_so_far;
        smaller_so_far = up_to;
        front += rotations % size;
        if (front >= size)
            front -= size;
    }

    fill_all_slots(slots, m);
    for (std::size_t t = m; t-- > 0;) {
        const std::size_t slot = slot_of_rank(slots, pushed_at[t]);
        count_remove(slots, slot);
        // Read from the back (the slot before the front) towards the front.
        pushed_at[t] = (front + m - 1 - slot) % m;
    }
    ordered.resize(m);
    for (std::size_t t = 0; t < m; ++t)
        ordered[pushed_at[t]] = first[t];
    std::copy(ordered.begin(), ordered.end(), first);
}

// For every position x, how many posts before x have a smaller key, from the
// rank of each post's key (0 for the greatest). One sweep over the positions
// with counts per rank: ranks are few where keys repeat, so the counts stay
// in cache, unlike counts per position.
std::vector<std::uint32_t> smaller_keys_before(const std::vector<std::uint32_t>& rank,
                                               std::size_t ranks)
{
    counts seen(ranks + 1, 0);
    std::vector<std::uint32_t> smaller(rank.size());
    for (std::size_t x = 0; x < rank.size(); ++x) {
        // Of the x posts before, those with a rank up to this one's are not smaller.
        smaller[x] = static_cast<std::uint32_t>(x - count_before(seen, rank[x] + 1));
        count_add(seen, rank[x]);
    }
    return smaller;
}

// Moves element order[d] of `sequence` to position d, for every d. Gathering
// into a second vector lets the reads of far-apart elements overlap, unlike
// following the cycles of the permutation one dependent step at a time.
// `spare` is that second vector: it comes back holding the moved-from
// elements, so the next sequence of the same kind reuses its memory.
template <typename Element>
void apply_order(const positions& order, std::vector<Element>& sequence,
                 std::vector<Element>& spare)
{
    const std::size_t n = order.size();
    spare.resize(n);
    for (std::size_t d = 0; d < n; ++d) {
        if (d + prefetch_distance < n)
            __builtin_prefetch(&sequence[order[d + prefetch_distance]]);
        spare[d] = std::move(sequence[order[d]]);
    }
    if (n == sequence.size())
        sequence.swap(spare);
    else
        std::move(spare.begin(), spare.end(), sequence.begin());
}

template <typename Element>
void apply_order(const positions& order, std::vector<Element>& sequence)
{
    std::vector<Element> spare;
    apply_order(order, sequence, spare);
}

} // namespace

namespace {

// The order the exchange sort leaves: position i of the result holds the
// element that stood at order[i] before.
positions exchange_sort_order(const key_views& key)
{
    std::vector<bool> run_start;
    positions order = indices_by_key(key, run_start);
    const std::size_t n = order.size();

    // Each post's key rank, runs numbered from the greatest key.
    std::vector<std::uint32_t> rank(n);
    std::uint32_t runs = 0;
    bool has_ties = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (run_start[i])
            ++runs;
        else
            has_ties = true;
        rank[order[i]] = runs - 1;
    }
    if (!has_ties)
        return order; // only a run of equal keys needs the queue rule
    const std::vector<std::uint32_t> smaller_before = smaller_keys_before(rank, runs);
    rank = {};

    positions pushed_at;
    counts slots;
    positions ordered;
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && !run_start[last])
            ++last;
        if (last - first > 1) {
            // Every post after the run in `order` has a smaller key.
            const auto run = order.begin() + static_cast<std::ptrdiff_t>(first);
            order_equal_keys(run, run + static_cast<std::ptrdiff_t>(last - first), smaller_before,
                             n - last, pushed_at, slots, ordered);
        }
        first = last;
    }
    return order;
}

} // namespace

namespace {

key_views keys_in_order(const string_list& key, const post_order& order)
{
    key_views views;
    views.reserve(order.posts.size());
    for (const post_id post : order.posts)
        views.emplace_back(key[index_of(post)]);
    return views;
}

} // namespace

post_order walk_order(std::size_t post_count)
{
    post_order order;
    order.posts.resize(post_count);
    for (std::size_t p = 0; p < post_count; ++p)
        order.posts[p] = post_at(p);
    return order;
}

post_order order_by_key(const string_list& key, const post_order& from)
{
    const positions moved = exchange_sort_order(keys_in_order(key, from));
    post_order order;
    order.posts.resize(moved.size());
    for (std::size_t i = 0; i < moved.size(); ++i)
        order.posts[i] = from.posts[moved[i]];
    return order;
}

void sort_pair(string_list& key, string_list& second, string_list& third, string_lists& fourth,
               string_list& fifth)
{
    const post_order order = order_by_key(key, walk_order(key.size()));
    positions moved(order.posts.size());
    for (std::size_t i = 0; i < moved.size(); ++i)
        moved[i] = index_of(order.posts[i]);
    apply_order(moved, fourth);
    string_list spare;
    apply_order(moved, key, spare);
    apply_order(moved, second, spare);
    apply_order(moved, third, spare);
    apply_order(moved, fifth, spare);
}
