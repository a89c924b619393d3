// The walk stopped part way: a failure while a post is examined on a pool
// thread, or while the calling thread takes the results, ends the walk with
// that failure, on one thread or many, with every thread done with the
// tree before it goes (the sanitizer builds see any use after it is gone).
// Both ways of walking: every folder listed first, and visiting while the
// tree is listed; each takes the posts in the same order.
#include "catalogue/walk.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

template <bool while_listing>
struct stopping_visitor {
    using post_result = std::string;
    static constexpr bool removes_stale_temporaries = false;
    static constexpr bool visits_while_listing = while_listing;

    std::string stop_examining_at; // a post name, or ""
    std::size_t stop_taking_at = SIZE_MAX;
    std::vector<std::string> taken;

    std::string examine_post(const post_entry& post) const
    {
        if (post.name == stop_examining_at)
            throw std::runtime_error("cannot examine " + std::string(post.name));
        return post.folder_path + std::string(post.name);
    }
    void enter_folder(std::string_view, std::size_t) {}
    void leave_folder() {}
    void take_post(std::string&& path)
    {
        if (taken.size() == stop_taking_at)
            throw std::runtime_error("cannot take " + path);
        taken.push_back(std::move(path));
    }
    [[noreturn]] void cannot_read(const std::string& path, int) { throw std::runtime_error("cannot read " + path); }
};

template <class Visitor>
struct WalkStopped : testing::Test {
    testkit::temp_site site;

    void SetUp() override
    {
        // Posts beside folders at every depth, more than a chunk of them in the post folder.
        for (int p = 0; p < 70; ++p)
            site.post("_post/r" + std::to_string(p) + ".md", "# t\n");
        for (int f = 0; f < 12; ++f) {
            for (int p = 0; p < 150; ++p)
                site.post("_post/c" + std::to_string(f) + "/d/p" + std::to_string(f * 1000 + p) + ".md", "# t\n");
            for (int p = 0; p < 5; ++p)
                site.post("_post/c" + std::to_string(f) + "/s" + std::to_string(f * 1000 + p) + ".md", "# t\n");
        }
    }

    template <class AnyVisitor>
    std::string walk_until_stopped(AnyVisitor& visitor, std::size_t threads)
    {
        try {
            walk_post_tree((site / "_post").string() + "/", visitor, threads);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "not stopped";
    }
};

using walk_kinds = testing::Types<stopping_visitor<false>, stopping_visitor<true>>;
struct walk_kind_names {
    template <class Visitor>
    static std::string GetName(int)
    {
        return Visitor::visits_while_listing ? "VisitingWhileListing" : "ListingFirst";
    }
};
TYPED_TEST_SUITE(WalkStopped, walk_kinds, walk_kind_names);

TYPED_TEST(WalkStopped, ByAFailedPostOrAFailedTakeEndsWithThatFailure)
{
    for (const std::size_t threads : {1, 2, 8}) {
        for (const char* post : {"p0.md", "p5149.md", "p11149.md"}) {
            TypeParam visitor;
            visitor.stop_examining_at = post;
            EXPECT_EQ("cannot examine " + std::string(post), this->walk_until_stopped(visitor, threads))
                << threads << " threads";
        }
        for (const std::size_t taken : {0, 700, 1929}) {
            TypeParam visitor;
            visitor.stop_taking_at = taken;
            EXPECT_EQ(0u, this->walk_until_stopped(visitor, threads).rfind("cannot take ", 0)) << threads << " threads";
            EXPECT_EQ(taken, visitor.taken.size());
        }
    }
}

TYPED_TEST(WalkStopped, NotStoppedTakesEveryPostInTheSameOrderOnAnyThreads)
{
    // The order of the walk that lists every folder first, on one thread.
    stopping_visitor<false> one;
    ASSERT_EQ("not stopped", this->walk_until_stopped(one, 1));
    ASSERT_EQ(1930u, one.taken.size());
    for (const std::size_t threads : {1, 2, 8}) {
        TypeParam many;
        ASSERT_EQ("not stopped", this->walk_until_stopped(many, threads));
        EXPECT_EQ(one.taken, many.taken) << threads << " threads";
    }
}

} // namespace

namespace {

struct listed_names {
    std::vector<std::string> names;
    std::vector<listed_entry::kind> kinds;
    void add(const folder_listing& listing)
    {
        for (const listed_entry& entry : listing.entries) {
            names.emplace_back(listing.name_of(entry));
            kinds.push_back(entry.what);
        }
    }
};

std::size_t posts_in(const folder_listing& listing)
{
    std::size_t posts = 0;
    for (const listed_entry& entry : listing.entries)
        posts += entry.what == listed_entry::kind::post ? 1 : 0;
    return posts;
}

// A folder listed in parts gives the entries of the whole listing, in its
// order, each part but the last ending at its last post.
TEST(ListingInParts, HandsOnTheWholeListingInRunsOfPosts)
{
    struct folder_case {
        std::size_t posts;
        std::size_t folders;
        std::size_t others;
    };
    for (const folder_case shape : {folder_case{200, 5, 3}, folder_case{128, 0, 0}, folder_case{0, 2, 1},
                                    folder_case{1, 0, 0}}) {
        testkit::temp_site site;
        for (std::size_t p = 0; p < shape.posts; ++p)
            site.post("_post/p" + std::to_string(p) + ".md", "# t\n");
        for (std::size_t f = 0; f < shape.folders; ++f)
            site.post("_post/f" + std::to_string(f) + "/in.md", "# t\n");
        for (std::size_t o = 0; o < shape.others; ++o)
            site.post("_post/other" + std::to_string(o) + ".txt", "x");
        const unique_fd fd = open_post_folder((site / "_post").string());
        ASSERT_TRUE(fd);
        folder_listing whole;
        list_folder(fd.get(), whole, false);
        listed_names expected;
        expected.add(whole);
        ASSERT_EQ(shape.posts + shape.folders, expected.names.size());
        for (const std::size_t per_part : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
            listed_names parted;
            std::vector<std::size_t> part_posts;
            std::size_t lasts = 0;
            bool last_came_last = false;
            list_folder_in_parts(fd.get(), false, per_part, [&](folder_listing& part, bool last) {
                parted.add(part);
                part_posts.push_back(posts_in(part));
                if (!last) {
                    EXPECT_EQ(listed_entry::kind::post, part.entries.back().what);
                } else {
                    EXPECT_EQ(0, part.error);
                }
                lasts += last ? 1 : 0;
                last_came_last = last;
            });
            const std::string label = std::to_string(shape.posts) + " posts, " + std::to_string(per_part) + " a part";
            EXPECT_EQ(expected.names, parted.names) << label;
            EXPECT_EQ(expected.kinds, parted.kinds) << label;
            EXPECT_EQ(1u, lasts) << label;
            EXPECT_TRUE(last_came_last) << label;
            ASSERT_FALSE(part_posts.empty());
            for (std::size_t i = 0; i + 1 < part_posts.size(); ++i)
                EXPECT_EQ(per_part, part_posts[i]) << label << ", part " << i;
            EXPECT_EQ(shape.posts / per_part + 1, part_posts.size()) << label;
            EXPECT_EQ(shape.posts % per_part, part_posts.back()) << label;
        }
    }
}

// A post folder of many chunks with folders among its posts (empty ones, one
// of exactly a chunk, nested ones) is visited in the order of the walk that
// lists every folder first, however many threads read its posts while its
// listing goes on.
TEST(WalkWhileListing, TakesALargePostFolderInWalkOrderOnAnyThreads)
{
    testkit::temp_site site;
    for (int p = 0; p < 64 * 6 + 5; ++p)
        site.post("_post/r" + std::to_string(p) + ".md", "# t\n");
    for (int p = 0; p < 64; ++p)
        site.post("_post/chunk/c" + std::to_string(p) + ".md", "# t\n");
    for (int f = 0; f < 6; ++f) {
        testkit::fs::create_directories(site / ("_post/empty" + std::to_string(f)));
        site.post("_post/one" + std::to_string(f) + "/a/b/o.md", "# t\n");
    }
    const std::string postdir = (site / "_post").string() + "/";
    stopping_visitor<false> first;
    walk_post_tree(postdir, first, 1);
    ASSERT_EQ(64u * 7 + 5 + 6, first.taken.size());
    for (int round = 0; round < 5; ++round) {
        for (const std::size_t threads : {1, 2, 8, 15}) {
            stopping_visitor<true> visiting;
            walk_post_tree(postdir, visiting, threads);
            EXPECT_EQ(first.taken, visiting.taken) << threads << " threads";
        }
    }
}

} // namespace
