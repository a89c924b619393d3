// A plain locked heap of tasks: the tasks of a walk or of the index writers
// are large (a folder, a chunk of posts, a list file), so one lock per task
// costs nothing that shows.
#include "io/work_pool.hpp"

#include "io/environment.hpp"
#include "io/sanitizers.hpp"

#include <algorithm>
#include <limits>
#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>

namespace {

// Each thread keeps a few descriptors open at a time (a folder, a post, an
// output file and the old file it replaces); under a low descriptor limit
// fewer threads finish where many would run out.
std::size_t threads_the_descriptors_allow(std::size_t wanted)
{
    constexpr std::size_t kept_for_the_run = 16;
    constexpr std::size_t per_thread = 8;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t allowed = descriptors > kept_for_the_run ? (descriptors - kept_for_the_run) / per_thread : 0;
    return std::max<std::size_t>(1, std::min(wanted, allowed));
}

std::size_t threads_wanted()
{
    if (const auto count = positive_number_from_environment("MDINDEX_THREADS"))
        return std::min<std::size_t>(*count, 1024);
    return processor_count();
}

} // namespace

std::size_t thread_count()
{
    return threads_the_descriptors_allow(threads_wanted());
}

namespace {

// ThreadSanitizer follows a descriptor by its number across the whole
// process, so one number open in two threads' tables looks to it like one
// descriptor used in a race. Under it the threads share the table: slower,
// and otherwise the same code.
constexpr bool tables_of_their_own = !built_with_thread_sanitizer;

} // namespace

work_pool::work_pool(std::size_t threads, descriptor_tables tables)
{
    for (std::size_t i = 1; i < threads; ++i) {
        // Under a task or memory limit a thread may not be had: the pool
        // goes on with the threads it got, down to the caller's alone.
        try {
            workers_.emplace_back([this, tables] {
                // A copy of the table as it stands now; should the kernel refuse,
                // the thread shares the process's table, which is only slower.
                if (tables_of_their_own && tables == descriptor_tables::one_per_thread)
                    ::unshare(CLONE_FILES);
                work();
            });
        } catch (const std::system_error&) {
            break;
        }
    }
}

work_pool::~work_pool()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

namespace {

// Whether `a` starts after `b`.
template <class task>
bool starts_after(const task& a, const task& b)
{
    return a.weight != b.weight ? a.weight < b.weight : a.sequence > b.sequence;
}

} // namespace

namespace {

constexpr std::size_t group_weight = std::numeric_limits<std::size_t>::max();

} // namespace

void work_pool::submit(std::function<void()> task, std::size_t weight)
{
    {
        const std::lock_guard lock(mutex_);
        if (failure_)
            return; // the run is stopping: nothing more is started
        tasks_.push_back(queued_task{weight, queued_++, std::move(task), nullptr});
        std::push_heap(tasks_.begin(), tasks_.end(), starts_after<queued_task>);
    }
    work_ready_.notify_one();
    all_done_.notify_one(); // the caller of wait() works too
}

bool work_pool::run_one(std::unique_lock<std::mutex>& lock)
{
    if (tasks_.empty())
        return false;
    std::pop_heap(tasks_.begin(), tasks_.end(), starts_after<queued_task>);
    queued_task task = std::move(tasks_.back());
    tasks_.pop_back();
    ++running_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
        task.run();
    } catch (...) {
        thrown = std::current_exception();
    }
    task.run = nullptr; // what the task held goes before the count says it is done
    lock.lock();
    --running_;
    if (thrown)
        record_failure(task.group, thrown);
    if (task.group != nullptr && --task.group->pending_ == 0)
        all_done_.notify_all();
    else if (tasks_.empty() && running_ == 0)
        all_done_.notify_all();
    return true;
}

void work_pool::record_failure(task_group* group, std::exception_ptr thrown)
{
    if (group != nullptr) {
        if (!group->failure_) {
            group->failure_ = thrown;
            drop_queued_of(group);
        }
        return;
    }
    if (!failure_) {
        failure_ = thrown;
        // A group's tasks stay: the group's caller waits for them.
        std::erase_if(tasks_, [](const queued_task& queued) { return queued.group == nullptr; });
        restore_heap();
    }
}

void work_pool::drop_queued_of(task_group* group)
{
    group->pending_ -= std::erase_if(tasks_, [group](const queued_task& queued) { return queued.group == group; });
    restore_heap();
}

void work_pool::restore_heap()
{
    std::make_heap(tasks_.begin(), tasks_.end(), starts_after<queued_task>);
}

void work_pool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_)
            return;
        run_one(lock);
    }
}

void work_pool::wait()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (run_one(lock))
            continue;
        if (running_ == 0)
            break;
        // Another thread's task may still add tasks: wait for either.
        all_done_.wait(lock, [this] { return !tasks_.empty() || running_ == 0; });
    }
    if (failure_) {
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

task_group::~task_group()
{
    std::unique_lock lock(pool_.mutex_);
    wait_for_all(lock);
}

void task_group::submit(std::function<void()> task)
{
    std::vector<std::function<void()>> one;
    one.push_back(std::move(task));
    submit(std::move(one));
}

void task_group::submit(std::vector<std::function<void()>> tasks)
{
    {
        const std::lock_guard lock(pool_.mutex_);
        if (failure_)
            return; // the group is failing: the rest of its work is pointless
        // Before any task of the pool's own, since a caller waits for them.
        for (std::function<void()>& task : tasks) {
            pool_.tasks_.push_back({group_weight, pool_.queued_++, std::move(task), this});
            std::push_heap(pool_.tasks_.begin(), pool_.tasks_.end(), starts_after<work_pool::queued_task>);
        }
        pending_ += tasks.size();
    }
    if (tasks.size() == 1) {
        pool_.work_ready_.notify_one();
        pool_.all_done_.notify_one(); // a caller of wait() works too
    } else {
        pool_.work_ready_.notify_all();
        pool_.all_done_.notify_all();
    }
}

void task_group::wait_for_all(std::unique_lock<std::mutex>& lock)
{
    while (pending_ > 0) {
        if (pool_.run_one(lock))
            continue;
        // The group's tasks are running elsewhere: wait for one to end, or
        // for a task that this thread can run meanwhile.
        pool_.all_done_.wait(lock, [this] { return !pool_.tasks_.empty() || pending_ == 0; });
    }
}

void task_group::wait()
{
    std::unique_lock lock(pool_.mutex_);
    wait_for_all(lock);
    if (failure_) {
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}
