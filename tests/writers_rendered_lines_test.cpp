// The rendered item lines and the room they are kept in from one run to the next.
#include "writers/plain_forms.hpp"
#include "writers/post_list.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// `count` posts whose values differ from post to post, every few with
// characters that escaping lengthens.
post_catalogue numbered_catalogue(std::size_t count, const std::string& mark)
{
    string_list files, titles, dates, updates;
    string_lists tags;
    for (std::size_t p = 0; p < count; ++p) {
        const std::string n = std::to_string(p);
        titles.push_back(p % 7 == 0 ? "a & \"" + n + "\" <" + mark + ">" : mark + n);
        files.push_back("_post/" + std::string(p % 3 == 0 ? "class/" : "") + titles.back() + ".md");
        dates.push_back(p % 5 == 0 ? "" : "2020-01-" + std::to_string(1 + p % 28));
        updates.push_back("2021-02-03 04:05:" + std::to_string(10 + p % 50));
        tags.push_back(string_list(p % 4, "tag" + std::to_string(p % 11)));
    }
    return catalogue_of_sequences(files, titles, dates, updates, tags);
}

// Every post's line as append_post_item_line gives it alone.
void expect_every_line_rendered(const post_catalogue& catalogue, const rendered_posts& rendered)
{
    ASSERT_EQ(catalogue.post_count(), rendered.line_of_post.size());
    for (std::size_t p = 0; p < catalogue.post_count(); ++p) {
        std::string alone;
        append_post_item_line(alone, catalogue, post_at(p));
        ASSERT_EQ(alone, rendered.line_of_post[p]) << "post " << p;
    }
}

rendered_posts render_in(const post_catalogue& catalogue, const std::shared_ptr<line_storage>& storage, std::size_t threads)
{
    rendered_posts rendered;
    rendered.storage = storage;
    work_pool pool(threads);
    start_rendering(catalogue, pool, rendered);
    pool.wait();
    return rendered;
}

TEST(LineStorage, SlicesDoNotOverlapAndComeBackAfterClear)
{
    line_storage storage;
    std::vector<std::pair<char*, std::size_t>> slices;
    // More than one chunk's worth, so that slices come from a second chunk too.
    const std::size_t size = 3 << 20;
    for (int i = 0; i < 40; ++i) {
        char* slice = storage.take(size);
        ASSERT_NE(nullptr, slice) << i;
        std::memset(slice, 'a' + i % 26, size);
        slices.emplace_back(slice, size);
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const char expected = static_cast<char>('a' + i % 26);
        EXPECT_EQ(expected, slices[i].first[0]) << i;
        EXPECT_EQ(expected, slices[i].first[size - 1]) << i;
        for (std::size_t j = i + 1; j < slices.size(); ++j)
            EXPECT_TRUE(slices[i].first + size <= slices[j].first || slices[j].first + size <= slices[i].first)
                << i << " and " << j;
    }
    storage.clear();
    // The same memory serves again, from its start.
    EXPECT_EQ(slices[0].first, storage.take(size));
    // A slice too long for a chunk's share is refused, not cut.
    EXPECT_EQ(nullptr, storage.take(std::size_t{64} << 20));
}

TEST(RenderedPosts, EveryLineEqualsThePostsLineOnAnyCountOfThreadsAndInRoomUsedBefore)
{
    // Several blocks of posts, the last one short.
    const post_catalogue first = numbered_catalogue(20000, "first");
    const post_catalogue second = numbered_catalogue(17000, "second-run");
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        const auto storage = std::make_shared<line_storage>();
        {
            const rendered_posts rendered = render_in(first, storage, threads);
            expect_every_line_rendered(first, rendered);
        }
        // The next run's lines, longer, in the room the first run's left.
        const rendered_posts rendered = render_in(second, storage, threads);
        EXPECT_EQ(storage, rendered.storage);
        expect_every_line_rendered(second, rendered);
    }
    // Without room given, the rendering makes its own.
    const rendered_posts own = render_posts(first);
    ASSERT_NE(nullptr, own.storage);
    expect_every_line_rendered(first, own);
}

TEST(RenderedPosts, ABlockTooLongForTheRoomHasItsOwnLinesBesideTheOthers)
{
    // One post whose tags alone take more than a chunk's share.
    post_catalogue catalogue = numbered_catalogue(9000, "p");
    catalogue.md_tags[8200] = string_list(1000, std::string(20 << 10, 't'));
    const rendered_posts rendered = render_posts(catalogue);
    expect_every_line_rendered(catalogue, rendered);
    // Its block is the only one of its own, and holds its line.
    std::size_t own_blocks = 0;
    for (const std::string& block : rendered.blocks) {
        if (block.empty())
            continue;
        ++own_blocks;
        const std::string_view line = rendered.line_of_post[8200];
        EXPECT_TRUE(line.data() >= block.data() && line.data() + line.size() <= block.data() + block.size());
    }
    EXPECT_EQ(1u, own_blocks);
}

} // namespace

namespace {

// Whether two settled catalogues give the same lines and places, post by post.
void expect_same_settling(const settled_posts& expected, const settled_posts& got, std::size_t count)
{
    for (std::size_t c = 0; c < count; ++c) {
        ASSERT_EQ(expected.lines()[c], got.lines()[c]) << "position " << c;
        ASSERT_EQ(expected.position_of(post_at(c)), got.position_of(post_at(c))) << "post " << c;
    }
}

TEST(SettledPosts, VectorsHandedFromRunToRunGiveWhatFreshOnesGive)
{
    per_post_vectors reused;
    // A larger run, then a smaller one in the vectors it left, then a larger one again.
    for (const std::size_t count : {std::size_t{3000}, std::size_t{1200}, std::size_t{5000}}) {
        const post_catalogue catalogue = numbered_catalogue(count, "run" + std::to_string(count));
        rendered_posts rendered = render_posts(catalogue);
        // A catalogue order unlike walk order: the odd posts first, each half backwards.
        post_order order;
        for (std::size_t p = count; p-- > 0;)
            if (p % 2 == 1)
                order.posts.push_back(post_at(p));
        for (std::size_t p = count; p-- > 0;)
            if (p % 2 == 0)
                order.posts.push_back(post_at(p));
        const settled_posts fresh(rendered, order);
        settled_posts again(rendered, order, reused);
        expect_same_settling(fresh, again, count);
        again.give_back(reused);
        EXPECT_EQ(count, reused.line_at.size());
    }
}

} // namespace
