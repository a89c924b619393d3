// The work pool: the task of most weight first, equal ones in queue order,
// a pool of one thread runs everything on the caller, a failure drops the
// queued tasks; and task groups, whose tasks start first and are waited for
// apart from the pool's other tasks.
#include "io/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(WorkPool, OfOneThreadRunsTheHeaviestTaskFirstAndEqualOnesInQueueOrderOnTheCaller)
{
    work_pool pool(1);
    std::vector<int> ran;
    bool on_caller = true;
    const std::size_t weights[] = {0, 5, 0, 9, 5, 0};
    for (int t = 0; t < 6; ++t)
        pool.submit([&ran, &on_caller, t, caller = std::this_thread::get_id()] {
            ran.push_back(t);
            on_caller = on_caller && std::this_thread::get_id() == caller;
        }, weights[t]);
    EXPECT_TRUE(ran.empty()); // nothing runs before the caller waits
    pool.wait();
    EXPECT_EQ((std::vector<int>{3, 1, 4, 0, 2, 5}), ran);
    EXPECT_TRUE(on_caller);
}

TEST(WorkPool, AFailureDropsTheQueuedTasksAndIsRethrownOnce)
{
    work_pool pool(1);
    bool dropped_ran = false;
    pool.submit([] { throw std::runtime_error("stop"); });
    pool.submit([&dropped_ran] { dropped_ran = true; });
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
    EXPECT_FALSE(other_ran); // the group's start first, so it is still queued
    pool.wait();
    EXPECT_TRUE(other_ran);
}

// The group's one task waits for a task of the pool's own: whichever
// thread does not hold the group's task must run that one, the group's
// caller included, or the wait would never end.
TEST(TaskGroup, RunsTheOtherTasksMeanwhile)
{
    work_pool pool(2);
    std::promise<void> other_done;
    std::shared_future<void> other = other_done.get_future().share();
    pool.submit([&other_done] { other_done.set_value(); });
    task_group group(pool);
    bool saw_other = false;
    group.submit([other, &saw_other] {
        saw_other = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    group.wait();
    EXPECT_TRUE(saw_other);
    pool.wait();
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
    group.submit([] { throw std::runtime_error("own"); });
    group.submit([&dropped_ran] { dropped_ran = true; });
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
