// The work pool: newest task first, a pool of one thread runs everything on
// the caller, a failure drops the queued tasks; and task groups, waited for
// apart from the pool's other tasks.
#include "io/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(WorkPool, OfOneThreadRunsTheNewestTaskFirstOnTheCaller)
{
    work_pool pool(1);
    std::vector<int> ran;
    bool on_caller = true;
    for (int t = 0; t < 3; ++t)
        pool.submit([&ran, &on_caller, t, caller = std::this_thread::get_id()] {
            ran.push_back(t);
            on_caller = on_caller && std::this_thread::get_id() == caller;
        });
    EXPECT_TRUE(ran.empty()); // nothing runs before the caller waits
    pool.wait();
    EXPECT_EQ((std::vector<int>{2, 1, 0}), ran);
    EXPECT_TRUE(on_caller);
}

TEST(WorkPool, AFailureDropsTheQueuedTasksAndIsRethrownOnce)
{
    work_pool pool(1);
    bool dropped_ran = false;
    pool.submit([&dropped_ran] { dropped_ran = true; });
    pool.submit([] { throw std::runtime_error("stop"); });
    EXPECT_THROW(pool.wait(), std::runtime_error);
    EXPECT_FALSE(dropped_ran);
    EXPECT_NO_THROW(pool.wait());
}

TEST(TaskGroup, WaitsForItsOwnTasksOnly)
{
    work_pool pool(1);
    bool other_ran = false;
    pool.submit([&other_ran] { other_ran = true; });
    task_group group(pool);
    int own = 0;
    for (int t = 0; t < 4; ++t)
        group.submit([&own] { ++own; });
    group.wait();
    EXPECT_EQ(4, own);
    EXPECT_FALSE(other_ran); // older than the group's, so still queued
    pool.wait();
    EXPECT_TRUE(other_ran);
}

TEST(TaskGroup, RunsTheOtherTasksMeanwhile)
{
    work_pool pool(1);
    task_group group(pool);
    int own = 0;
    group.submit([&own] { ++own; });
    bool other_ran = false;
    pool.submit([&other_ran] { other_ran = true; });
    group.wait();
    EXPECT_EQ(1, own);
    EXPECT_TRUE(other_ran); // newer, so run first by the group's caller
}

// A pool task that holds its thread until the group is done: waiting for
// every task would never end.
TEST(TaskGroup, EndsWhileAnotherTaskIsStillRunning)
{
    work_pool pool(2);
    std::promise<void> group_done;
    std::shared_future<void> released = group_done.get_future().share();
    std::promise<void> holding;
    pool.submit([released, &holding] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    task_group group(pool);
    std::atomic<int> own{0};
    for (int t = 0; t < 16; ++t)
        group.submit([&own] { ++own; });
    group.wait();
    EXPECT_EQ(16, own.load());
    group_done.set_value();
    pool.wait();
}

TEST(TaskGroup, RethrowsAFailureOfItsOwnAndDropsItsQueuedTasks)
{
    work_pool pool(1);
    bool other_ran = false;
    pool.submit([&other_ran] { other_ran = true; });
    task_group group(pool);
    bool dropped_ran = false;
    group.submit([&dropped_ran] { dropped_ran = true; });
    group.submit([] { throw std::runtime_error("own"); });
    EXPECT_THROW(group.wait(), std::runtime_error);
    EXPECT_FALSE(dropped_ran);
    // The failure was the group's: the pool's own task still runs.
    EXPECT_NO_THROW(pool.wait());
    EXPECT_TRUE(other_ran);
}

TEST(TaskGroup, FinishesItsTasksWhenAnotherTaskFails)
{
    work_pool pool(1);
    task_group group(pool);
    int own = 0;
    for (int t = 0; t < 3; ++t)
        group.submit([&own] { ++own; });
    pool.submit([] { throw std::runtime_error("other"); });
    EXPECT_NO_THROW(group.wait());
    EXPECT_EQ(3, own);
    EXPECT_THROW(pool.wait(), std::runtime_error);
}

TEST(TaskGroup, OnManyThreadsCountsEveryTaskOfManyGroups)
{
    work_pool pool(8);
    std::atomic<int> done{0};
    for (int round = 0; round < 50; ++round) {
        task_group group(pool);
        for (int t = 0; t < 20; ++t)
            group.submit([&done, &pool] {
                // A task may share its own work out to a group of its own.
                task_group inner(pool);
                inner.submit([&done] { ++done; });
                inner.wait();
                ++done;
            });
        group.wait();
        EXPECT_EQ(40 * (round + 1), done.load());
    }
}

} // namespace
