// When the server's updates run: an update (a function giving mdindex
// update's exit status) runs a quiet while after the last change, never two
// at once, on a thread of its own, and its status is handed to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class update_runner {
public:
    using clock = std::chrono::steady_clock;

    update_runner(std::function<int()> update, std::function<void(int status)> on_finished,
                  clock::duration quiet = std::chrono::milliseconds(200),
                  clock::duration longest_wait = std::chrono::seconds(1));
    ~update_runner();
    update_runner(const update_runner&) = delete;
    update_runner& operator=(const update_runner&) = delete;

    // A change was seen. One that comes while the server is idle (no run,
    // none due, the last one over for the quiet time) is applied at once,
    // after a few milliseconds that gather the other events of one save.
    // Otherwise an update runs once no change has come for the quiet time,
    // or at the latest the longest wait after the first change it covers,
    // so a steady stream of changes still gets updates; one that comes
    // during a run schedules one more run after it.
    void request();

    // Starts an update now, without the quiet time: the start-up index, which
    // the first page then shows. Returns what wait_for_run takes.
    std::uint64_t run_now();
    // Returns once the run that run_now started has ended, or the runner was stopped.
    void wait_for_run(std::uint64_t ticket);

    // Runs no more updates, and waits at most `grace` for a running one to
    // end (the files it writes appear whole or not at all, so a process may
    // end while it runs); the destructor waits for it to end.
    void stop(clock::duration grace);

private:
    void run_loop();

    const std::function<int()> update_;
    const std::function<void(int)> on_finished_;
    const clock::duration quiet_;
    const clock::duration longest_wait_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<clock::time_point> due_;        // when the next run may start
    std::optional<clock::time_point> waiting_since_; // the first change the next run covers
    bool running_ = false;
    bool leading_ = false; // the run due is a leading one, gathering a save's events
    std::optional<clock::time_point> last_run_end_;
    bool stopping_ = false; // set by stop()
    std::uint64_t runs_ended_ = 0;
    std::condition_variable run_ended_;
    std::thread thread_;
};
