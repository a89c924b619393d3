// Searches shared by the requests for them: a keyword asked for while its
// search runs, or soon after while no post has changed, is answered from
// that one run, and a later page of its hits repeats no work.
#pragma once

#include "serve/net.hpp"
#include "serve/search_child.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One run of one keyword's search, in a search child whose document comes
// in as the child finds the hits. Any session reads the hits in so far, or
// waits for more.
class search_run : public std::enable_shared_from_this<search_run> {
public:
    search_run(std::string keyword, std::uint64_t id) : keyword_(std::move(keyword)), id_(id) {}

    const std::string& keyword() const { return keyword_; }
    // Tells the runs apart in the answers (X-Mdindex-Search-Run).
    std::uint64_t id() const { return id_; }

    // Starts the child on `executor`; `over` is called once, when the run
    // has ended or was stopped (it gives the run's place back).
    void start(net::any_io_executor executor, std::size_t threads, const search_budget& budget,
               std::function<void()> over);

    // A request reads the run. A run that only whole answers wait for is
    // stopped once their last client has gone; one that a request for
    // pages has read runs to its end, for the pages after.
    void join(bool for_pages);
    void leave();

    // The item lines of hits from `from` on, appended to `out` until it
    // holds about `max_bytes`; returns the position after the last one given.
    std::size_t read_items(std::size_t from, std::string& out, std::size_t max_bytes) const;
    // Calls `wake` once more than `have` hits are in or the run is over: at
    // once (on this thread) when that is so already, else on the child's executor.
    void when_beyond(std::size_t have, std::function<void()> wake);

    bool done() const;
    // Once done: how the child ended, the whole answer (the search.xml
    // document, or why the keyword is too complex) and the count of hits.
    search_child_result result() const;
    search_outcome outcome() const;
    std::size_t hit_count() const;
    // Once done with a document: the end of its streamed form.
    std::string stream_tail() const;
    // Once done or with a hit in: whether the keyword is no regular expression.
    bool keyword_invalid() const;

private:
    void take_output(std::string_view bytes);
    void take_line(std::string_view line);
    void finish(search_child_result result);
    void stop();
    void wake_waiters(std::unique_lock<std::mutex>& lock);

    const std::string keyword_;
    const std::uint64_t id_;
    std::shared_ptr<search_child> child_;
    net::any_io_executor executor_;
    std::function<void()> over_;

    mutable std::mutex mutex_;
    std::string unfinished_line_;
    // The item lines one after the other, each with its line feed, and where
    // each ends: one block, not a string per hit, at a million hits.
    std::string item_lines_;
    std::vector<std::size_t> item_ends_;
    std::string count_text_, time_text_;  // from the document's end
    bool done_ = false;
    search_child_result result_;
    std::size_t readers_ = 0;
    bool for_pages_ = false;
    struct waiter {
        std::size_t have;
        std::function<void()> wake;
    };
    std::vector<waiter> waiters_;
};

class search_runs {
public:
    using clock = std::chrono::steady_clock;

    // The run of `keyword` that is running, or over and kept; else a new
    // one when `may_start` allows it (`started` is then true and the caller
    // starts it), else null.
    std::shared_ptr<search_run> find_or_add(const std::string& keyword, const std::function<bool()>& may_start,
                                            bool& started);
    // The posts changed: no request from now on is answered from a run that
    // has begun, though the readers a run has keep reading it.
    void forget_all();

private:
    // Finished runs are kept this long, at most this many, with at most
    // this many hits among them: a page asked for a while later is answered
    // at once, and what clients ask for does not grow the server.
    static constexpr auto kept_for = std::chrono::seconds(60);
    static constexpr std::size_t most_kept_runs = 8;
    static constexpr std::size_t most_kept_hits = 2'000'000;

    struct entry {
        std::shared_ptr<search_run> run;
        clock::time_point started;
    };
    void drop_old(clock::time_point now);

    std::mutex mutex_;
    std::vector<entry> entries_; // oldest first
    std::uint64_t next_id_ = 1;
};
