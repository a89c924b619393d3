// The scheduling of the server's updates: a change while idle runs at once,
// later ones are gathered for the quiet time, and the update itself is the
// caller's.
#include "serve/update_runner.hpp"

#include <algorithm>

namespace {

// The events of one save (a create and a close, a write and a rename) come
// within a millisecond or two; a leading change waits this long for them.
constexpr auto save_gathering = std::chrono::milliseconds(15);

} // namespace

update_runner::update_runner(std::function<int()> update, std::function<void(int)> on_finished,
                             clock::duration quiet, clock::duration longest_wait)
    : update_(std::move(update)), on_finished_(std::move(on_finished)), quiet_(quiet),
      longest_wait_(longest_wait), thread_([this] { run_loop(); })
{
}

update_runner::~update_runner()
{
    stop(std::chrono::seconds(5));
    if (thread_.joinable())
        thread_.join();
}

void update_runner::request()
{
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    const clock::time_point now = clock::now();
    const bool idle = !running_ && !due_ && (!last_run_end_ || now - *last_run_end_ >= quiet_);
    if (idle) {
        waiting_since_ = now;
        due_ = now + save_gathering;
        leading_ = true;
    } else if (leading_ && due_) {
        // Within the gathering of a leading change: it holds its time.
    } else {
        if (!waiting_since_)
            waiting_since_ = now;
        due_ = std::min(now + quiet_, *waiting_since_ + longest_wait_);
    }
    wake_.notify_all();
}

void update_runner::stop(clock::duration grace)
{
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        due_.reset();
        waiting_since_.reset();
        wake_.notify_all();
        run_ended_.notify_all();
        ended = run_ended_.wait_for(lock, grace, [this] { return !running_; });
    }
    if (ended && thread_.joinable())
        thread_.join();
}

void update_runner::run_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || due_; });
        if (stopping_)
            return;
        // Each new change moves the due time; wait until it holds still.
        if (clock::now() < *due_) {
            wake_.wait_until(lock, *due_);
            continue;
        }
        due_.reset();
        waiting_since_.reset();
        leading_ = false;
        running_ = true;
        lock.unlock();
        on_finished_(update_());
        lock.lock();
        running_ = false;
        last_run_end_ = clock::now();
        ++runs_ended_;
        run_ended_.notify_all();
    }
}

std::uint64_t update_runner::run_now()
{
    std::lock_guard lock(mutex_);
    const clock::time_point now = clock::now();
    due_ = now;
    waiting_since_ = now;
    wake_.notify_all();
    // A run going on now ends first; the one started here ends after it.
    return runs_ended_ + (running_ ? 2 : 1);
}

void update_runner::wait_for_run(std::uint64_t ticket)
{
    std::unique_lock lock(mutex_);
    run_ended_.wait(lock, [&] { return runs_ended_ >= ticket || stopping_; });
}
