// When the server's updates run: a change while idle at once, the changes
// after it gathered until the quiet time has passed.
#include "serve/update_runner.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `runs` reaches `count`.
bool reaches(const std::atomic<int>& runs, int count, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (runs.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return runs.load() >= count;
}

TEST(UpdateRunner, AChangeWhileIdleRunsAtOnceAndTheNextOnesWaitForTheQuietTime)
{
    std::atomic<int> runs{0};
    // An update that does nothing stands in; the quiet time is far longer than any wait below.
    update_runner runner([] { return 1; }, [&runs](int status) {
        EXPECT_EQ(1, status);
        ++runs;
    }, 20s, 40s);
    runner.request();
    runner.request(); // the same save's second event
    EXPECT_TRUE(reaches(runs, 1, 3000ms)) << "a change while idle waited for the quiet time";
    runner.request();
    EXPECT_FALSE(reaches(runs, 2, 600ms)) << "a change right after a run did not wait";
    EXPECT_EQ(1, runs.load());
    runner.stop(1s);
}

} // namespace
