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
