// Catalogue ordering: sort_pair and the ordering shared out to a pool against
// the literal neighbour-exchange sort, and the two comparison functions.
#include "writers/ordering.hpp"

#include "io/work_pool.hpp"

#include "reference_update.hpp"
#include "writers/plain_forms.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using testkit::literal_exchange_sort;

// Five sequences whose non-key members name each post's position before the
// call, so any misstep in one of them shows.
struct catalogue {
    string_list key, second, third;
    string_lists fourth;
    string_list fifth;
};

// Labels count from 1, so "P1" is the post at index 0. With `extra_tail` the other four sequences
// are longer than the key: two keys and a tail of 1 give three labels in each of them.
catalogue labelled(const string_list& keys, std::size_t extra_tail = 0)
{
    catalogue c;
    c.key = keys;
    for (std::size_t i = 0; i < keys.size() + extra_tail; ++i) {
        const std::string n = std::to_string(i + 1);
        c.second.push_back("P" + n);
        c.third.push_back("_post/p" + n + ".md");
        c.fourth.push_back({"tag" + n, "x" + n});
        c.fifth.push_back("title " + n);
    }
    return c;
}

void run_sort_pair(catalogue& c)
{
    // The same five arguments in the same order as run_literal, so both sorts can be given equal
    // catalogues and the results compared member by member.
    sort_pair(c.key, c.second, c.third, c.fourth, c.fifth);
}

void run_literal(catalogue& c)
{
    literal_exchange_sort(c.key, c.second, c.third, c.fourth, c.fifth);
}

// Makes keys readable in a failure message. The brackets show an empty key as [], and bytes
// outside printable ASCII are written in hex, so "a\r" becomes [a\x0d].
std::string shown(const string_list& keys)
{
    std::string text;
    for (const std::string& k : keys) {
        text += '[';
        // Taken as unsigned char: where char is signed, a byte such as 0x80 would be negative and
        // index outside `digits`.
        for (unsigned char ch : k) {
            if (ch >= 0x20 && ch < 0x7f) {
                text += static_cast<char>(ch);
            } else {
                static const char digits[] = "0123456789abcdef";
                text += "\\x";
                text += digits[ch >> 4];
                text += digits[ch & 0xf];
            }
        }
        text += ']';
    }
    return text;
}

// `before` is used only in the messages, so that a failing random round can be repeated from its
// keys.
void expect_same_catalogue(const catalogue& expected, const catalogue& actual, const string_list& before)
{
    EXPECT_EQ(expected.key, actual.key) << "keys before: " << shown(before);
    EXPECT_EQ(expected.second, actual.second) << "keys before: " << shown(before);
    EXPECT_EQ(expected.third, actual.third) << "keys before: " << shown(before);
    EXPECT_EQ(expected.fourth, actual.fourth) << "keys before: " << shown(before);
    EXPECT_EQ(expected.fifth, actual.fifth) << "keys before: " << shown(before);
}

struct ordering_row {
    const char* what;
    string_list keys;
    string_list order_after; // post labels (sequence 2) after the call
};

// GoogleTest finds this by the argument's namespace and prints the row's name for the parameter.
void PrintTo(const ordering_row& row, std::ostream* out)
{
    *out << row.what;
}

class SortPairRows : public ::testing::TestWithParam<ordering_row> {};

TEST_P(SortPairRows, LeavesThePostsInTheExchangeSortOrder)
{
    const ordering_row& row = GetParam();
    catalogue c = labelled(row.keys);
    run_sort_pair(c);
    // Checked first, since the loop below takes the labels in `second` as the record of which post
    // stands where.
    EXPECT_EQ(row.order_after, c.second) << row.what;

    // Every sequence still names the same post at each position.
    for (std::size_t i = 0; i < c.key.size(); ++i) {
        // Drops the "P", so "P3" gives "3", and one less is the index 2 the post had before the
        // call.
        const std::string n = c.second[i].substr(1);
        const std::size_t before = std::stoul(n) - 1;
        EXPECT_EQ(row.keys[before], c.key[i]) << row.what;
        EXPECT_EQ("_post/p" + n + ".md", c.third[i]) << row.what;
        EXPECT_EQ((string_list{"tag" + n, "x" + n}), c.fourth[i]) << row.what;
        EXPECT_EQ("title " + n, c.fifth[i]) << row.what;
    }
}

// Ties are what these rows pin down. Exchanging neighbours whenever the left key is not greater,
// in ever shorter passes, gives these orders: b b a goes to P2 P1 P3 in the first pass and back to
// P1 P2 P3 in the second, while a b b ends as P3 P2 P1. Where equal keys land thus depends on the
// other keys, and neither a stable sort nor one that reverses every tie would pass.
INSTANTIATE_TEST_SUITE_P(
    Examples, SortPairRows,
    ::testing::Values(
        ordering_row{"equal keys only: reversed", {"b", "b", "b"}, {"P3", "P2", "P1"}},
        ordering_row{"b b a", {"b", "b", "a"}, {"P1", "P2", "P3"}},
        ordering_row{"a b b", {"a", "b", "b"}, {"P3", "P2", "P1"}},
        ordering_row{"distinct, already non-increasing: unchanged", {"c", "b", "a"}, {"P1", "P2", "P3"}},
        ordering_row{"b b c empty", {"b", "b", "c", ""}, {"P3", "P1", "P2", "P4"}},
        ordering_row{"b empty b empty", {"b", "", "b", ""}, {"P1", "P3", "P4", "P2"}},
        ordering_row{"nothing", {}, {}},
        ordering_row{"one post", {"2021-05-01"}, {"P1"}},
        ordering_row{"strictly increasing: reversed", {"a", "b", "c", "d"}, {"P4", "P3", "P2", "P1"}},
        ordering_row{"all dates empty: reversed", {"", "", "", ""}, {"P4", "P3", "P2", "P1"}},
        ordering_row{"a trailing carriage return sorts first",
                     {"2021-05-01", "2021-05-01\r"},
                     {"P2", "P1"}},
        ordering_row{"a leading byte of 128 or more beats ASCII",
                     {"z", "\x80", "2021-05-01", "\xc3\xa9t\xc3\xa9"},
                     {"P4", "P2", "P1", "P3"}}));

struct comparison_row {
    const char* what;
    std::string a, b;
    // Strictly greater: equal texts give false.
    bool greater;
};

void PrintTo(const comparison_row& row, std::ostream* out)
{
    *out << row.what;
}

class CmpStringRows : public ::testing::TestWithParam<comparison_row> {};

TEST_P(CmpStringRows, IsTheUnsignedByteGreaterThan)
{
    const comparison_row& row = GetParam();
    EXPECT_EQ(row.greater, cmp_string(row.a, row.b)) << row.what;
}

// Bytes compare as unsigned, so 0x80 is above 0x7f. A text that is a prefix of another is the
// smaller one, but length counts only then: "2021-06" beats the longer "2021-05-31" at its seventh
// byte.
INSTANTIATE_TEST_SUITE_P(
    Edges, CmpStringRows,
    ::testing::Values(comparison_row{"equal texts", "2021-05-01", "2021-05-01", false},
                      comparison_row{"two empty texts", "", "", false},
                      comparison_row{"byte 0x80 over ASCII", "\x80", "\x7f", true},
                      comparison_row{"ASCII under byte 0xff", "z", "\xff", false},
                      comparison_row{"longer with equal prefix", "2021-05-01\r", "2021-05-01", true},
                      comparison_row{"shorter with equal prefix", "ab", "abc", false},
                      comparison_row{"anything over empty", "\x01", "", true},
                      comparison_row{"first difference decides", "2021-06", "2021-05-31", true},
                      comparison_row{"embedded NUL still compared", std::string("a\0b", 3),
                                     std::string("a\0a", 3), true}));

// Keys that tie often and differ in the bytes that matter: empty texts, a
// trailing carriage return, bytes of 128 and above, NUL bytes, shared
// prefixes, and long texts that agree on their first 20 to 30 bytes.
const std::string long_key(23, 'x');
// Defined after long_key, which must be initialised first. The long entries lie on both sides of
// 23 bytes, the length of the packed prefix, and those ending in NUL differ from their shorter
// neighbours only in length, so padding with zeros must not make them equal. The first four
// entries are also drawn on their own by a later test, so their order matters.
const string_list key_pool = {
    "",
    "2021-05-01",
    "2021-05-01\r",
    "2021-05-02",
    "2021-05-0",
    "\x80",
    "\xff",
    "\xc3\xa9",
    "a",
    std::string("a\0", 2),
    std::string("a\0\0", 3),
    "a\x80",
    "a\r",
    "b",
    "\r",
    "2021-05-01 12:00:00",
    "2021-05-01 12:00:00\r",
    long_key.substr(0, 22),
    long_key,
    long_key + "\r",
    long_key + "x",
    long_key + std::string("\0", 1),
    long_key + "xxxxxxx\x80",
    long_key + "xxxxxxx",
    long_key + "xxxxxxx\r",
};

string_list random_keys(std::mt19937& rng)
{
    std::uniform_int_distribution<std::size_t> length(0, 60);
    // At least one value, or the range for `pick` below would have no valid upper end. With at
    // most five values for up to 60 posts, ties are frequent; the same pool entry may be drawn
    // twice.
    std::uniform_int_distribution<std::size_t> distinct(1, 5);
    // Both ends of the distribution are included, hence the size less one.
    std::uniform_int_distribution<std::size_t> any_key(0, key_pool.size() - 1);
    string_list values(distinct(rng));
    for (std::string& v : values)
        v = key_pool[any_key(rng)];
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    string_list keys(length(rng));
    for (std::string& k : keys)
        k = values[pick(rng)];
    return keys;
}

TEST(SortPair, MatchesTheExchangeSortOnRandomKeysWithManyTies)
{
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(20210501);
    for (int round = 0; round < 12000; ++round) {
        const string_list keys = random_keys(rng);
        // Sometimes the other sequences are longer than the key; their tails stay put.
        const std::size_t extra = round % 7 == 0 ? 2 : 0;
        catalogue expected = labelled(keys, extra);
        // Copied before either sort runs, so both start from the same catalogue.
        catalogue actual = expected;
        run_literal(expected);
        run_sort_pair(actual);
        expect_same_catalogue(expected, actual, keys);
        // The comparisons do not end the test by themselves; without this, one fault could be
        // reported again in thousands of rounds.
        if (::testing::Test::HasFailure())
            return;
    }
}

// The update run orders twice without moving any value: the second
// ordering starts from the order the first left.
TEST(OrderByKey, ListsThePostsAsTwoSortPairCallsLeaveThem)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        const string_list first_keys = random_keys(rng);
        string_list second_keys = random_keys(rng);
        // Both key lists must cover the same posts: a longer second list is cut, a shorter one
        // filled with empty keys.
        second_keys.resize(first_keys.size(), "");
        catalogue expected = labelled(first_keys);
        // The second keys travel in `third`, so the first sort moves each along with its post.
        expected.third = second_keys;
        run_literal(expected);
        // The second keys, now in the order the first sort left, become the sort key, and the old
        // key is merely carried along.
        std::swap(expected.key, expected.third);
        run_literal(expected);

        const post_order by_first = order_by_key(first_keys, walk_order(first_keys.size()));
        // `second_keys` is still in walk order here: order_by_key moves no keys and takes the
        // starting order from `by_first`, where the literal sort had to carry them.
        const post_order by_second = order_by_key(second_keys, by_first);
        // Ends the test on a wrong length, before the loop indexes `expected` by it.
        ASSERT_EQ(first_keys.size(), by_second.posts.size());
        for (std::size_t i = 0; i < by_second.posts.size(); ++i)
            ASSERT_EQ("P" + std::to_string(index_of(by_second.posts[i]) + 1), expected.second[i])
                << shown(first_keys) << " then " << shown(second_keys);
    }
}

TEST(SortPair, MatchesTheExchangeSortOnLongerPatterns)
{
    const std::size_t n = 1500;
    std::mt19937 rng(7);
    std::vector<string_list> patterns;
    string_list alternating, all_equal, increasing, blocks, mostly_sorted;
    for (std::size_t i = 0; i < n; ++i) {
        alternating.push_back(i % 2 == 0 ? "2021-05-01" : "2021-05-02");
        all_equal.push_back("");
        // All have six digits, so byte order is number order and each key is greater than the one
        // before.
        increasing.push_back(std::to_string(100000 + i));
        // Runs of 100 equal keys in the cycle b, a, c: post 250 is in run 2 and gets "c".
        blocks.push_back((i / 100) % 3 == 0 ? "b" : ((i / 100) % 3 == 1 ? "a" : "c"));
        // About one post in ten has no date. The others fall slowly in groups of four from 900000
        // to 899626, all of six digits, so they are already in order apart from the gaps.
        mostly_sorted.push_back(rng() % 10 == 0 ? "" : std::to_string(900000 - i / 4));
    }
    // The order must match `names`, which is indexed alongside.
    patterns = {alternating, all_equal, increasing, blocks, mostly_sorted};
    const char* names[] = {"alternating", "all equal", "increasing", "blocks", "mostly sorted"};
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        catalogue expected = labelled(patterns[p]);
        catalogue actual = expected;
        run_literal(expected);
        run_sort_pair(actual);
        EXPECT_EQ(expected.key, actual.key) << names[p];
        EXPECT_EQ(expected.second, actual.second) << names[p];
        EXPECT_EQ(expected.third, actual.third) << names[p];
        EXPECT_EQ(expected.fourth, actual.fourth) << names[p];
        EXPECT_EQ(expected.fifth, actual.fifth) << names[p];
    }
}

// The update run sorts twice, the second time starting from the first order.
TEST(SortPair, ASecondCallOnAnotherKeyMatchesTheExchangeSort)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; ++round) {
        catalogue expected = labelled(random_keys(rng));
        // This replaces the "P" labels, so the posts are told apart by the other sequences. With
        // just four values, the second sort has many ties, and their result depends on the order
        // the first one left.
        for (std::string& update : expected.second)
            update = key_pool[rng() % 4];
        catalogue actual = expected;
        run_literal(expected);
        run_sort_pair(actual);
        // The same exchange on both sides, so each sorts its own result of the first call by the
        // former second sequence.
        std::swap(expected.key, expected.second);
        std::swap(actual.key, actual.second);
        const string_list updates_before = actual.key;
        run_literal(expected);
        run_sort_pair(actual);
        expect_same_catalogue(expected, actual, updates_before);
        if (::testing::Test::HasFailure())
            return;
    }
}


// The ordering shared out to a pool, with the size from which it shares
// lowered so that small inputs take the sliced paths: just under it (one
// slice on the caller), at it, and well over it.
constexpr std::size_t test_shared_from = 300;

// Posts labelled by their walk position, ordered twice as the update does:
// by `first_keys` from walk order, then by `second_keys` from that order.
string_list labels_after_two_literal_sorts(const string_list& first_keys, const string_list& second_keys)
{
    // Carries the second keys in `third` through the first sort, then makes them the key. What is
    // returned are the "P" labels, which neither sort looks at.
    catalogue expected = labelled(first_keys);
    expected.third = second_keys;
    run_literal(expected);
    std::swap(expected.key, expected.third);
    run_literal(expected);
    return expected.second;
}

// Turns post ids, which count from 0, into the labels of `labelled`, so id 0 is "P1" and the two
// results can be compared directly.
string_list labels_of(const post_order& order)
{
    string_list labels;
    for (const post_id post : order.posts)
        labels.push_back("P" + std::to_string(index_of(post) + 1));
    return labels;
}

struct pooled_row {
    const char* what;
    // Keys for `n` posts.
    std::function<string_list(std::mt19937&, std::size_t n)> keys;
};

void PrintTo(const pooled_row& row, std::ostream* out)
{
    *out << row.what;
}

// `distinct` values drawn from `make(rng, v)`, assigned to posts at random.
string_list drawn_keys(std::mt19937& rng, std::size_t n, std::size_t distinct,
                       const std::function<std::string(std::mt19937&, std::size_t)>& make)
{
    // `distinct` must be at least 1, since the draw below takes a remainder by it. It is an upper
    // bound: `make` may return the same value twice, and some values may go to no post.
    string_list values(distinct);
    for (std::size_t v = 0; v < distinct; ++v)
        values[v] = make(rng, v);
    string_list keys(n);
    for (std::string& k : keys)
        k = values[rng() % distinct];
    return keys;
}

// Ignores the value's number, so values may repeat.
std::string from_pool(std::mt19937& rng, std::size_t)
{
    return key_pool[rng() % key_pool.size()];
}

// Each `v` gives another key, all of six digits for the sizes used here: the largest set has 4 *
// 900 values.
std::string numbered(std::mt19937&, std::size_t v)
{
    return std::to_string(100000 + v);
}

std::string past_the_prefix(std::mt19937& rng, std::size_t v)
{
    // The packed prefix holds 23 bytes: these differ only after it, some by
    // a trailing carriage return or a byte of 128 and more.
    static const char* const ends[] = {"", "\r", "\x80", "x"};
    // 23 + 5 bytes are the same in every key, so a comparison of packed prefixes alone would call
    // them all equal and the rest of the text has to decide.
    return long_key + "xxxxx" + std::to_string(v % 97) + ends[rng() % 4];
}

class PooledOrdering : public ::testing::TestWithParam<pooled_row> {};

TEST_P(PooledOrdering, ListsThePostsAsTheExchangeSortLeavesThem)
{
    const pooled_row& row = GetParam();
    std::mt19937 rng(11);
    for (const std::size_t threads : {1, 2, 8}) {
        work_pool pool(threads);
        // 299, 300 and 900 posts: one short of sharing out, exactly at the limit, and three times
        // it.
        for (const std::size_t n : {test_shared_from - 1, test_shared_from, 3 * test_shared_from}) {
            for (int round = 0; round < 3; ++round) {
                const string_list first_keys = row.keys(rng, n);
                const string_list second_keys = row.keys(rng, n);
                const post_order by_first =
                    order_by_key(first_keys, walk_order(n), pool, test_shared_from);
                // Both orders are read below before pool.wait(), so the test relies on
                // order_by_key having finished its own tasks when it returns.
                const post_order by_second = order_by_key(second_keys, by_first, pool, test_shared_from);
                EXPECT_EQ(labels_after_two_literal_sorts(first_keys, second_keys), labels_of(by_second))
                    << row.what << ", " << n << " posts on " << threads << " threads";
                // What the pool shares out is what one thread computes.
                EXPECT_EQ(order_by_key(first_keys, walk_order(n)).posts, by_first.posts) << row.what;
                // Leaves at the first failing round, before longer lists of labels fill the
                // output.
                if (::testing::Test::HasFailure())
                    return;
            }
        }
        pool.wait();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PooledOrdering,
    ::testing::Values(
        pooled_row{"many ties: a few tricky values",
                   [](std::mt19937& rng, std::size_t n) { return drawn_keys(rng, n, 1 + rng() % 5, from_pool); }},
        pooled_row{"a tenth as many values as posts, in every slice",
                   [](std::mt19937& rng, std::size_t n) { return drawn_keys(rng, n, n / 10, numbered); }},
        pooled_row{"few ties: nearly every key differs",
                   [](std::mt19937& rng, std::size_t n) { return drawn_keys(rng, n, 4 * n, numbered); }},
        pooled_row{"all equal",
                   [](std::mt19937&, std::size_t n) { return string_list(n, "2021-05-01"); }},
        pooled_row{"long keys that differ past the packed prefix",
                   [](std::mt19937& rng, std::size_t n) { return drawn_keys(rng, n, n, past_the_prefix); }},
        pooled_row{"runs of equal keys in walk order",
                   [](std::mt19937&, std::size_t n) {
                       string_list keys(n);
                       // Runs of 37 equal keys that cycle through "0" to "4": post 185 starts the
                       // sixth run and has "0" again. Equal keys thus occur both side by side and
                       // far apart.
                       for (std::size_t i = 0; i < n; ++i)
                           keys[i] = std::to_string(i / 37 % 5);
                       return keys;
                   }}));

// The ordering's tasks run beside the pool's own, as in the update, where
// the item lines render meanwhile.
TEST(PooledOrderingBesideOtherTasks, GivesTheOrderOfOneThread)
{
    std::mt19937 rng(5);
    const std::size_t n = 2 * test_shared_from;
    // At most seven values for 600 posts, so the order rests largely on how ties are settled.
    const string_list keys = drawn_keys(rng, n, 7, from_pool);
    work_pool pool(8);
    // Must be int and must keep its size: each task writes through a reference to its own element,
    // and separate ints may be written by several threads at once, which the packed bits of
    // vector<bool> may not.
    std::vector<int> other(64, 0);
    for (int& done : other)
        pool.submit([&done] { done = 1; });
    // Called without waiting for the 64 tasks, so they may still be queued or running in the same
    // pool.
    const post_order order = order_by_key(keys, walk_order(n), pool, test_shared_from);
    // Needed before `other` is read: only then have all the tasks written their element.
    pool.wait();
    EXPECT_EQ(order_by_key(keys, walk_order(n)).posts, order.posts);
    EXPECT_EQ(std::vector<int>(64, 1), other);
}

} // namespace
