// Threads for the work of one run: how many the process may use, and a pool
// that runs tasks on them. Tasks may add tasks; the caller's thread works
// too, so a pool of one thread runs everything on the caller, in order. A
// task group lets one piece of work wait for its own tasks among the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// MDINDEX_THREADS when it is a number from 1 up, else the processors the
// process may run on (its CPU affinity); fewer where the descriptor limit
// is too low for that many; at least 1.
std::size_t thread_count();

// Whether the pool's threads keep their own table of descriptors. Opening
// and closing a descriptor locks the process's table, and with many threads
// opening post after post that lock is where they wait. A pool whose threads
// have tables of their own must run tasks that share no descriptor opened
// after the pool was made: each opens what it needs and closes it again.
enum class descriptor_tables { shared, one_per_thread };

class task_group;

class work_pool {
public:
    explicit work_pool(std::size_t threads, descriptor_tables tables = descriptor_tables::shared);
    ~work_pool();
    work_pool(const work_pool&) = delete;
    work_pool& operator=(const work_pool&) = delete;

    std::size_t threads() const { return workers_.size() + 1; }

    // Queues a task. The queued task of most `weight` (about its work: the
    // posts a list names) starts first, equal ones in the order they were
    // queued, so the longest list never starts last and holds up the run.
    void submit(std::function<void()> task, std::size_t weight = 0);

    // Runs tasks on the calling thread too until every task has finished,
    // then rethrows the first exception a task threw (the tasks still queued
    // when it was thrown are dropped).
    void wait();

private:
    friend class task_group;
    struct queued_task {
        std::size_t weight;
        std::size_t sequence;
        std::function<void()> run;
        task_group* group; // null for a task of the pool's own
    };
    // After the tasks of a group have been taken out, the heap is made again.
    void restore_heap();

    void work();
    bool run_one(std::unique_lock<std::mutex>& lock);
    void record_failure(task_group* group, std::exception_ptr thrown);
    void drop_queued_of(task_group* group);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_done_;
    // A heap whose top is the task to start next.
    std::vector<queued_task> tasks_;
    std::size_t queued_ = 0;
    std::size_t running_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Tasks queued on a pool that a caller waits for apart from the pool's
// other tasks: a stage that shares its work out while the pool is busy
// with unrelated tasks. Their failure is the group's alone: it drops the
// group's queued tasks and is rethrown by the group's wait, and a failure
// of the pool's own tasks leaves the group's tasks to run.
class task_group {
public:
    explicit task_group(work_pool& pool) : pool_(pool) {}
    // Waits for the tasks still running, which refer to the group.
    ~task_group();
    task_group(const task_group&) = delete;
    task_group& operator=(const task_group&) = delete;

    void submit(std::function<void()> task);
    // Queues many tasks at once: one lock and one wake-up for them all,
    // where waking the threads task after task costs more than small tasks.
    void submit(std::vector<std::function<void()>> tasks);

    // Runs queued tasks of any kind on the calling thread until every task
    // of the group has finished, then rethrows the first exception one of
    // them threw.
    void wait();

private:
    friend class work_pool;
    void wait_for_all(std::unique_lock<std::mutex>& lock);

    work_pool& pool_;
    std::size_t pending_ = 0; // under the pool's lock, as is failure_
    std::exception_ptr failure_;
};

// How a stage of even work per post is cut: into slices of [0, n), run as
// tasks of a group on the pool, or as one slice on the calling thread when
// there is no pool to share with or too few posts to pay for the tasks.
class slicing {
public:
    slicing() = default;
    slicing(work_pool& pool, std::size_t posts, std::size_t shared_from)
    {
        if (pool.threads() > 1 && posts >= shared_from) {
            pool_ = &pool;
            slices_ = pool.threads();
        }
    }

    // How many slices a stage of even work per post is cut into.
    std::size_t slices() const { return slices_; }

    // Runs body(s, first, last) for slices s = 0..count-1 of [0, n) and
    // waits for them. A slice begins at a multiple of `align` (a power of
    // two), so slices that write bits of one word never meet.
    template <typename Body>
    void for_each_slice(std::size_t n, std::size_t count, Body&& body, std::size_t align = 1) const
    {
        const auto start = [&](std::size_t s) { return s == count ? n : (n * s / count) & ~(align - 1); };
        if (pool_ == nullptr || count <= 1) {
            for (std::size_t s = 0; s < count; ++s)
                body(s, start(s), start(s + 1));
            return;
        }
        task_group group(*pool_);
        std::vector<std::function<void()>> tasks;
        for (std::size_t s = 1; s < count; ++s)
            tasks.emplace_back([&body, s, first = start(s), last = start(s + 1)] { body(s, first, last); });
        group.submit(std::move(tasks));
        body(0, start(0), start(1));
        group.wait();
    }

private:
    work_pool* pool_ = nullptr;
    std::size_t slices_ = 1;
};
