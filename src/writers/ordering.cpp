// Catalogue ordering by a key, greatest first, in the exact order the
// neighbour-exchange sort leaves, computed in O(n log n). Every stage works
// on slices of the posts, one task each when a pool shares them out, one
// slice on the calling thread otherwise: one code path for both.
#include "writers/ordering.hpp"

#include "writers/plain_forms.hpp"
#include "writers/text_numbers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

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

// One bit per position, marking where a run of equal keys begins. Unlike
// std::vector<bool>, its words are known, so tasks may write the bits of
// slices that begin at multiples of word_bits.
class run_marks {
public:
    static constexpr std::size_t word_bits = 64;

    void clear(std::size_t n) { words_.assign((n + word_bits - 1) / word_bits, 0); size_ = n; }
    void mark(std::size_t x) { words_[x / word_bits] |= std::uint64_t{1} << (x % word_bits); }
    bool marked(std::size_t x) const { return (words_[x / word_bits] >> (x % word_bits)) & 1; }

    // Marks in [first, last), where first is a multiple of word_bits.
    std::size_t count(std::size_t first, std::size_t last) const
    {
        std::size_t total = 0;
        for (std::size_t x = first; x < last; x += word_bits) {
            std::uint64_t word = words_[x / word_bits];
            if (last - x < word_bits)
                word &= (std::uint64_t{1} << (last - x)) - 1;
            total += static_cast<std::size_t>(std::popcount(word));
        }
        return total;
    }

    // The first marked position from x on, or the size when none is.
    std::size_t next(std::size_t x) const
    {
        if (x >= size_)
            return size_;
        std::size_t w = x / word_bits;
        std::uint64_t word = words_[w] & (~std::uint64_t{0} << (x % word_bits));
        while (word == 0) {
            if (++w == words_.size())
                return size_;
            word = words_[w];
        }
        return std::min(size_, w * word_bits + static_cast<std::size_t>(std::countr_zero(word)));
    }

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
};

// How far ahead the gathering loops below ask for the element they will
// read: the elements lie far apart, and each one is a cache miss.
constexpr std::size_t prefetch_distance = 16;
// A run of equal keys is ordered in at most this many parts at once: each
// part sets up slots for the posts before it too.
constexpr std::size_t most_parts = 8;
// Fenwick tree over slots 0..size-1 (index 0 of the vector is unused), or
// a plain list of slots. Its counts stay below 2^32 and half-width entries
// keep more of it in cache.
using counts = std::vector<std::uint32_t>;

// Turns the count of each slot, at tree[slot + 1], into a Fenwick tree in
// linear time.
void fold_into_tree(counts& tree)
{
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const std::size_t parent = i + (i & (~i + 1));
        if (parent < tree.size())
            tree[parent] += tree[i];
    }
}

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

// The distinct keys of one slice, and how many posts of the slice carry each.
struct slice_keys {
    text_numbers table;
    std::vector<std::uint32_t> count;
};

// Numbers the keys of [first, last) in `id_of` by their slice's table.
// False once the slice holds more than `most_distinct` keys, or all slices
// together more than `shared_budget`, which bounds the tables' memory.
bool number_slice_keys(const key_views& key, std::size_t first, std::size_t last, std::size_t most_distinct,
                       std::atomic<std::ptrdiff_t>& shared_budget, slice_keys& keys, std::vector<std::uint32_t>& id_of)
{
    for (std::size_t i = first; i < last; ++i) {
        // Once the catalogue has been reordered, the keys' bytes lie far apart.
        if (i + prefetch_distance < last)
            __builtin_prefetch(key[i + prefetch_distance].data());
        const auto [id, is_new] = keys.table.number(key[i]);
        if (is_new) {
            if (keys.table.size() > most_distinct || shared_budget.fetch_sub(1, std::memory_order_relaxed) <= 0)
                return false;
            keys.count.push_back(0);
        }
        id_of[i] = id;
        ++keys.count[id];
    }
    keys.table.release_slots();
    return true;
}

// indices_by_key for keys that mostly repeat (a date, a modification
// second): the distinct keys are sorted, and the posts placed by their key's
// rank in one stable counting pass, each slice from its own offsets within
// every key's run. False, with nothing done, when more than `most_distinct`
// keys differ.
bool indices_by_repeated_key(const key_views& key, std::size_t most_distinct, const slicing& cut,
                             positions& order, run_marks& run_start)
{
    const std::size_t n = key.size();
    const std::size_t slices = cut.slices();
    std::vector<slice_keys> keys(slices);
    std::vector<std::uint32_t> id_of(n);
    // Each slice may hold a few thousand keys of its own, and all of them
    // together twice what one table may: a date or a second repeats in
    // every slice, while keys that mostly differ stop the tables early.
    constexpr std::size_t keys_per_slice = 4096;
    std::atomic<std::ptrdiff_t> shared_budget{static_cast<std::ptrdiff_t>(2 * most_distinct + keys_per_slice * slices)};
    std::atomic<bool> too_many{false};
    cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
        if (!number_slice_keys(key, first, last, most_distinct, shared_budget, keys[s], id_of))
            too_many.store(true, std::memory_order_relaxed);
    });
    if (too_many.load(std::memory_order_relaxed))
        return false;

    // One number per distinct key over all slices; each slice's numbers
    // rewritten as its table's offsets into the result, slice after slice.
    text_numbers all;
    std::vector<std::vector<std::uint32_t>> global_id(slices);
    for (std::size_t s = 0; s < slices; ++s) {
        const text_numbers& own = keys[s].table;
        for (std::uint32_t local = 0; local < own.size(); ++local) {
            const std::uint32_t id = all.number(own.text(local), own.hash(local)).first;
            if (all.size() > most_distinct)
                return false;
            global_id[s].push_back(id);
        }
    }
    all.release_slots();
    const std::size_t distinct = all.size();
    std::vector<std::uint32_t> by_key(distinct);
    for (std::uint32_t id = 0; id < by_key.size(); ++id)
        by_key[id] = id;
    // string_view compares bytes as unsigned values, as cmp_string does.
    std::sort(by_key.begin(), by_key.end(),
              [&all](std::uint32_t a, std::uint32_t b) { return all.text(a) > all.text(b); });
    // Where each key's run begins in the result.
    std::vector<std::size_t> run_of_id(distinct), count(distinct, 0);
    for (std::size_t s = 0; s < slices; ++s) {
        for (std::size_t local = 0; local < global_id[s].size(); ++local)
            count[global_id[s][local]] += keys[s].count[local];
    }
    std::size_t at = 0;
    run_start.clear(n);
    for (const std::uint32_t id : by_key) {
        run_of_id[id] = at;
        run_start.mark(at);
        at += count[id];
    }
    std::vector<std::vector<std::size_t>> next_of(slices);
    for (std::size_t s = 0; s < slices; ++s) {
        for (std::size_t local = 0; local < global_id[s].size(); ++local) {
            next_of[s].push_back(run_of_id[global_id[s][local]]);
            run_of_id[global_id[s][local]] += keys[s].count[local];
        }
    }
    order.resize(n);
    cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
        std::vector<std::size_t>& next = next_of[s];
        for (std::size_t i = first; i < last; ++i)
            order[next[id_of[i]]++] = i;
    });
    return true;
}

// Where the greater part of sorted ranges begins: the first entry of each
// range that does not come before `bound`.
std::vector<std::size_t> range_splits(const std::vector<sort_entry>& entries, const positions& range_start,
                                      const sort_entry& bound, const key_views& key)
{
    std::vector<std::size_t> split;
    for (std::size_t r = 0; r + 1 < range_start.size(); ++r) {
        const auto first = entries.begin() + static_cast<std::ptrdiff_t>(range_start[r]);
        const auto last = entries.begin() + static_cast<std::ptrdiff_t>(range_start[r + 1]);
        split.push_back(static_cast<std::size_t>(
            std::lower_bound(first, last, bound, [&key](const sort_entry& a, const sort_entry& b) {
                const int c = compare_keys(a, b, key);
                return c != 0 ? c > 0 : a.post < b.post;
            }) - entries.begin()));
    }
    return split;
}

// The first post of a run carries this bit in `order` until the runs are
// marked: the merge writes any position, while marks are shared by words.
constexpr std::size_t run_flag = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

// Merges the sorted pieces [from[r], to[r]) of `entries` into order[out...],
// flagging each entry whose key differs from the one before it.
void merge_pieces(const std::vector<sort_entry>& entries, positions from, const positions& to, std::size_t out,
                  const key_views& key, positions& order)
{
    // A heap of the pieces by their next entry, greatest key on top.
    std::vector<std::size_t> heap;
    const auto after = [&](std::size_t a, std::size_t b) {
        const int c = compare_keys(entries[from[a]], entries[from[b]], key);
        return c != 0 ? c < 0 : entries[from[a]].post > entries[from[b]].post;
    };
    for (std::size_t r = 0; r < from.size(); ++r) {
        if (from[r] < to[r])
            heap.push_back(r);
    }
    std::make_heap(heap.begin(), heap.end(), after);
    const sort_entry* previous = nullptr;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::size_t r = heap.back();
        const sort_entry& e = entries[from[r]];
        order[out++] = e.post | (previous == nullptr || compare_keys(*previous, e, key) != 0 ? run_flag : 0);
        previous = &e;
        if (++from[r] < to[r])
            std::push_heap(heap.begin(), heap.end(), after);
        else
            heap.pop_back();
    }
}

// indices_by_key for keys that mostly differ: each slice sorts its own
// entries, and the sorted slices are merged in pieces cut at sampled keys,
// each piece written straight into `order`.
void indices_by_sorting(const key_views& key, const slicing& cut, positions& order, run_marks& run_start)
{
    const std::size_t n = key.size();
    const std::size_t slices = cut.slices();
    const auto before = [&key](const sort_entry& a, const sort_entry& b) {
        const int c = compare_keys(a, b, key);
        return c != 0 ? c > 0 : a.post < b.post;
    };
    std::vector<sort_entry> entries(n);
    positions range_start(slices + 1);
    cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            entries[i] = entry_of(key[i], i);
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first),
                  entries.begin() + static_cast<std::ptrdiff_t>(last), before);
        range_start[s + 1] = last; // slices meet: the next one begins here
    });

    // Evenly spaced entries of every slice stand for the whole when the
    // merge is cut into pieces of about equal size.
    std::vector<sort_entry> samples;
    const std::size_t per_slice = slices > 1 ? 4 * slices : 0;
    for (std::size_t s = 0; s < slices; ++s) {
        const std::size_t size = range_start[s + 1] - range_start[s];
        for (std::size_t j = 1; j <= per_slice && size > 0; ++j)
            samples.push_back(entries[range_start[s] + (size * j) / (per_slice + 1)]);
    }
    std::sort(samples.begin(), samples.end(), before);
    std::vector<positions> cuts{positions(range_start.begin(), range_start.end() - 1)};
    for (std::size_t piece = 1; piece < slices && !samples.empty(); ++piece)
        cuts.push_back(range_splits(entries, range_start, samples[samples.size() * piece / slices], key));
    cuts.emplace_back(range_start.begin() + 1, range_start.end());

    order.resize(n);
    positions piece_start(cuts.size(), 0);
    for (std::size_t piece = 1; piece < cuts.size(); ++piece) {
        piece_start[piece] = piece_start[piece - 1];
        for (std::size_t r = 0; r < slices; ++r)
            piece_start[piece] += cuts[piece][r] - cuts[piece - 1][r];
    }
    cut.for_each_slice(cuts.size() - 1, cuts.size() - 1, [&](std::size_t piece, std::size_t, std::size_t) {
        merge_pieces(entries, cuts[piece], cuts[piece + 1], piece_start[piece], key, order);
    });
    entries = {};

    // A piece's first entry was compared with nothing: compare it with the
    // last of the piece before.
    for (std::size_t piece = 1; piece + 1 < cuts.size(); ++piece) {
        const std::size_t x = piece_start[piece];
        if (x > 0 && x < n && key[order[x - 1] & ~run_flag] == key[order[x] & ~run_flag])
            order[x] &= ~run_flag;
    }
    run_start.clear(n);
    cut.for_each_slice(n, slices, [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t x = first; x < last; ++x) {
            if ((order[x] & run_flag) != 0) {
                order[x] &= ~run_flag;
                run_start.mark(x);
            }
        }
    }, run_marks::word_bits);
}

// Post indices by key, greatest first; equal keys by index, so each run of
// equal keys lists its posts in their order before the call. `run_start`
// marks the first post of every run.
positions indices_by_key(const key_views& key, const slicing& cut, run_marks& run_start)
{
    positions order;
    if (!indices_by_repeated_key(key, key.size() / 8 + 16, cut, order, run_start))
        indices_by_sorting(key, cut, order, run_start);
    return order;
}

// The position of the set bit of `word` that has `rank` set bits before
// it, found without a branch: each byte's count of set bits, summed up to
// every byte, tells the byte, and a table the bit within it.
unsigned select_bit(std::uint64_t word, unsigned rank)
{
    static constexpr auto bit_of_rank = [] {
        std::array<std::array<std::uint8_t, 8>, 256> table{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            unsigned seen = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((byte >> bit) & 1)
                    table[byte][seen++] = static_cast<std::uint8_t>(bit);
            }
        }
        return table;
    }();
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::uint64_t per_byte = word - ((word >> 1) & 0x5555555555555555ull);
    per_byte = (per_byte & 0x3333333333333333ull) + ((per_byte >> 2) & 0x3333333333333333ull);
    per_byte = (per_byte + (per_byte >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    const std::uint64_t up_to = per_byte * ones; // byte b: the set bits of bytes 0..b
    // A byte's high bit stays set where its sum is at most `rank`; the sums
    // only grow, so those bytes come first and their count is the byte sought.
    const std::uint64_t at_most = ((rank * ones) | (0x80 * ones)) - up_to;
    const auto byte = static_cast<unsigned>(std::popcount(at_most & (0x80 * ones)));
    const auto before = static_cast<unsigned>(((up_to << 8) >> (8 * byte)) & 0xFF);
    return 8 * byte + bit_of_rank[(word >> (8 * byte)) & 0xFF][rank - before];
}

// The free slots among `size`, a bit each, and a Fenwick tree of the free
// slots per word of bits: finding the slot of a rank descends the tree over
// the words, a sixty-fourth as many steps as one over the slots, and the
// tree stays in cache for runs of a hundred thousand posts.
class free_slots {
public:
    static constexpr std::size_t word_bits = 64;

    // Every one of `size` slots free.
    void fill(std::size_t size)
    {
        const std::size_t words = (size + word_bits - 1) / word_bits;
        bits_.assign(words, ~std::uint64_t{0});
        if (size % word_bits != 0)
            bits_.back() = (std::uint64_t{1} << (size % word_bits)) - 1;
        tree_.resize(words + 1);
        tree_[0] = 0;
        for (std::size_t w = 0; w < words; ++w)
            tree_[w + 1] = static_cast<std::uint32_t>(std::popcount(bits_[w]));
        fold_into_tree(tree_);
        top_step_ = std::bit_floor(words);
    }

    // Takes the free slot with 0-based rank `rank` among the free slots.
    std::size_t take(std::size_t rank)
    {
        std::size_t word = 0;
        for (std::size_t step = top_step_; step > 0; step /= 2) {
            if (word + step < tree_.size() && tree_[word + step] <= rank) {
                word += step;
                rank -= tree_[word];
            }
        }
        const std::size_t slot = word * word_bits + select_bit(bits_[word], static_cast<unsigned>(rank));
        bits_[word] &= ~(std::uint64_t{1} << (slot % word_bits));
        count_remove(tree_, word);
        return slot;
    }

    // The slots still free, in order.
    void list(counts& out) const
    {
        out.clear();
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
                out.push_back(static_cast<std::uint32_t>(w * word_bits + static_cast<std::size_t>(std::countr_zero(word))));
        }
    }

private:
    std::vector<std::uint64_t> bits_;
    counts tree_; // index 0 unused
    std::size_t top_step_ = 0;
};

// Pushes [first, last) of a run take their slots among the `last` slots
// that the first `last` pushes fill, handed out from the last push
// backwards; pushed_at[t] becomes push t's slot. The slots left free, in
// order, are where the pushes before `first` end: they come back in `free`.
void hand_out_slots(std::vector<std::uint32_t>& pushed_at, std::size_t first, std::size_t last, free_slots& slots,
                    counts& free)
{
    slots.fill(last);
    for (std::size_t t = last; t-- > first;)
        pushed_at[t] = static_cast<std::uint32_t>(slots.take(pushed_at[t]));
    if (first == 0) {
        free.clear(); // no push comes before: every slot is taken
        return;
    }
    slots.list(free);
}

// Buffers that serve one task's runs of equal keys, run after run.
struct run_scratch {
    std::vector<std::uint32_t> pushed_at;
    std::vector<free_slots> slots; // per part
    std::vector<counts> free;       // per part
    positions ordered;
};

// Rewrites the posts of one key value, [first, last) of `order` in their
// order before the call, into the order the exchange sort leaves them in.
// `smaller_before[x]` counts the posts before position x with smaller keys,
// and `smaller_total` all posts with smaller keys. The queue lives in a
// circle of slots with a moving front, so a rotation is one step of the
// front and a push is an insertion before it. A post inserted at index j
// among the posts pushed so far ends in the j-th slot still free when the
// slots are handed out from the last push backwards. A long run hands out
// its slots in `parts` parts at once, each over the slots its pushes and
// the earlier ones fill; the free slots of each part place the part before.
void order_equal_keys(positions::iterator first, positions::iterator last,
                      const std::vector<std::uint32_t>& smaller_before, std::size_t smaller_total,
                      std::size_t parts, const slicing& cut, run_scratch& scratch)
{
    const std::size_t m = static_cast<std::size_t>(last - first);
    std::vector<std::uint32_t>& pushed_at = scratch.pushed_at;
    pushed_at.resize(m);
    std::size_t front = 0;
    std::size_t smaller_so_far = smaller_before[first[0]];
    for (std::size_t t = 0; t < m; ++t) {
        if (t + prefetch_distance < m)
            __builtin_prefetch(&smaller_before[first[t + prefetch_distance]]);
        // A push goes just before the front, which then moves up one slot.
        pushed_at[t] = static_cast<std::uint32_t>(front);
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

    std::vector<counts>& free = scratch.free;
    if (free.size() < parts) {
        free.resize(parts);
        scratch.slots.resize(parts);
    }
    const auto part_start = [m, parts](std::size_t p) { return m * p / parts; };
    cut.for_each_slice(parts, parts, [&](std::size_t p, std::size_t, std::size_t) {
        hand_out_slots(pushed_at, part_start(p), part_start(p + 1), scratch.slots[p], free[p]);
    });
    // From the last part down, a part's slots lie among the free slots of
    // the parts after it.
    const counts* place = nullptr;
    for (std::size_t p = parts; p-- > 0;) {
        if (place != nullptr) {
            for (std::size_t t = part_start(p); t < part_start(p + 1); ++t)
                pushed_at[t] = (*place)[pushed_at[t]];
            for (std::uint32_t& slot : free[p])
                slot = (*place)[slot];
        }
        place = &free[p];
    }

    positions& ordered = scratch.ordered;
    ordered.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
        // Read from the back (the slot before the front) towards the front.
        ordered[(front + m - 1 - pushed_at[t]) % m] = first[t];
    }
    std::copy(ordered.begin(), ordered.end(), first);
}

// Each post's key rank, runs numbered from the greatest key; each slice of
// positions starts from the runs that begin before it. Sets `has_ties`
// when some run holds more than one post.
std::vector<std::uint32_t> ranks_of(const positions& order, const run_marks& run_start, const slicing& cut,
                                    std::size_t& runs, bool& has_ties)
{
    const std::size_t n = order.size();
    const std::size_t slices = cut.slices();
    positions runs_before(slices + 1, 0);
    cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
        runs_before[s + 1] = run_start.count(first, last);
    }, run_marks::word_bits);
    for (std::size_t s = 0; s < slices; ++s)
        runs_before[s + 1] += runs_before[s];
    runs = runs_before[slices];
    has_ties = runs < n;
    std::vector<std::uint32_t> rank(has_ties ? n : 0);
    if (!has_ties)
        return rank;
    cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
        std::size_t seen = runs_before[s];
        for (std::size_t i = first; i < last; ++i) {
            if (run_start.marked(i))
                ++seen;
            rank[order[i]] = static_cast<std::uint32_t>(seen - 1);
        }
    }, run_marks::word_bits);
    return rank;
}

// For every position x, how many posts before x have a smaller key, from the
// rank of each post's key (0 for the greatest). One sweep over the positions
// with counts per rank: ranks are few where keys repeat, so the counts stay
// in cache, unlike counts per position. Each slice sweeps on its own from
// the counts of the slices before it; its counts take room per rank, so
// slices are fewer where ranks are many.
std::vector<std::uint32_t> smaller_keys_before(const std::vector<std::uint32_t>& rank, std::size_t ranks,
                                               const slicing& cut)
{
    const std::size_t n = rank.size();
    const std::size_t slices = std::clamp<std::size_t>(3 * n / (ranks + 1), 1, cut.slices());
    std::vector<counts> seen(slices, counts(ranks + 1, 0));
    if (slices > 1) {
        // Each slice's counts per rank, then the counts of the slices before it.
        cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
            for (std::size_t x = first; x < last; ++x)
                ++seen[s][rank[x] + 1];
        });
        cut.for_each_slice(ranks, std::min(slices, ranks), [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t r = first + 1; r <= last; ++r) {
                std::uint32_t before = 0;
                for (counts& c : seen) {
                    const std::uint32_t own = c[r];
                    c[r] = before;
                    before += own;
                }
            }
        });
    }
    std::vector<std::uint32_t> smaller(n);
    cut.for_each_slice(n, slices, [&](std::size_t s, std::size_t first, std::size_t last) {
        counts& tree = seen[s];
        fold_into_tree(tree);
        for (std::size_t x = first; x < last; ++x) {
            // Of the x posts before, those with a rank up to this one's are not smaller.
            smaller[x] = static_cast<std::uint32_t>(x - count_before(tree, rank[x] + 1));
            count_add(tree, rank[x]);
        }
        tree = {};
    });
    return smaller;
}

// The runs of equal keys that begin in [first, last) of `order`, put into
// the exchange sort's order.
void order_runs_from(std::size_t first, std::size_t last, const run_marks& run_start,
                     const std::vector<std::uint32_t>& smaller_before, const slicing& cut, positions& order)
{
    const std::size_t n = order.size();
    // A run longer than a slice of the posts is ordered in parts of about
    // a slice each: runs of a few keys would otherwise leave threads idle.
    const std::size_t slice = std::max<std::size_t>(1, n / cut.slices());
    run_scratch scratch;
    for (std::size_t begin = run_start.next(first); begin < last;) {
        const std::size_t end = run_start.next(begin + 1);
        if (end - begin > 1) {
            // Every post after the run in `order` has a smaller key.
            const auto run = order.begin() + static_cast<std::ptrdiff_t>(begin);
            const std::size_t parts = std::clamp<std::size_t>((end - begin) / slice, 1, most_parts);
            order_equal_keys(run, run + static_cast<std::ptrdiff_t>(end - begin), smaller_before, n - end, parts, cut,
                             scratch);
        }
        begin = end;
    }
}

// The order the exchange sort leaves: position i of the result holds the
// element that stood at order[i] before. The keys go once the posts are
// sorted by them, to make room for the later stages.
positions exchange_sort_order(key_views key, const slicing& cut)
{
    run_marks run_start;
    positions order = indices_by_key(key, cut, run_start);
    key = {};
    const std::size_t n = order.size();

    std::size_t runs = 0;
    bool has_ties = false;
    std::vector<std::uint32_t> rank = ranks_of(order, run_start, cut, runs, has_ties);
    if (!has_ties)
        return order; // only a run of equal keys needs the queue rule
    const std::vector<std::uint32_t> smaller_before = smaller_keys_before(rank, runs, cut);
    rank = {};

    // Runs are independent; the slices are smaller than the other stages'
    // as runs differ in length, and a task takes the runs that begin in it.
    const std::size_t slices = cut.slices() > 1 ? 4 * cut.slices() : 1;
    cut.for_each_slice(n, slices, [&](std::size_t, std::size_t first, std::size_t last) {
        order_runs_from(first, last, run_start, smaller_before, cut, order);
    });
    return order;
}

key_views keys_in_order(const string_list& key, const post_order& order, const slicing& cut)
{
    const std::size_t n = order.posts.size();
    key_views views(n);
    cut.for_each_slice(n, cut.slices(), [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            views[i] = key[index_of(order.posts[i])];
    });
    return views;
}

post_order ordered_by_key(const string_list& key, const post_order& from, const slicing& cut)
{
    const positions moved = exchange_sort_order(keys_in_order(key, from, cut), cut);
    post_order order;
    order.posts.resize(moved.size());
    cut.for_each_slice(moved.size(), cut.slices(), [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            order.posts[i] = from.posts[moved[i]];
    });
    return order;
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
    return ordered_by_key(key, from, slicing());
}

post_order order_by_key(const string_list& key, const post_order& from, work_pool& pool, std::size_t shared_from)
{
    return ordered_by_key(key, from, slicing(pool, from.posts.size(), shared_from));
}

// Beside the orderings, as it moves the sequences with their apply_order.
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
