// Searches shared by the requests for them: a keyword asked for while its
// search runs, or soon after while no post has changed, is answered from
// that one run, and a later page of its hits repeats no work. The searches
// asked for while a walk of the posts is going on wait for the next walk,
// which searches for all of them at once (one pass over the posts, not one
// each), so searches asked for together share the machine; one asked for
// just after a walk began makes that walk begin again with it instead.
#pragma once

#include "serve/net.hpp"
#include "serve/search_child.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One run of one keyword's search, in a search child whose document comes
// in as the child finds the hits. Any session reads the hits in so far, or
// waits for more.
class search_pass;

class search_run : public std::enable_shared_from_this<search_run> {
public:
    search_run(std::string keyword, std::uint64_t id) : keyword_(std::move(keyword)), id_(id) {}

    const std::string& keyword() const { return keyword_; }
    // Tells the runs apart in the answers (X-Mdindex-Search-Run).
    std::uint64_t id() const { return id_; }
    // The walk of the posts that searched for it (X-Mdindex-Search-Walk):
    // runs asked for together share one.
    std::uint64_t walk_id() const;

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

    // For the walk that searches for it (search_pass), on the walk's
    // executor: `over`, when given, is called once, when the run has ended
    // or was stopped (it gives the run's place back).
    void walk_with(std::shared_ptr<search_pass> pass, net::any_io_executor executor, std::function<void()> over);
    void take_output(std::string_view bytes);
    void finish(search_child_result result);
    // Searched for again, alone, after a walk with others was stopped: the
    // bytes it has come again first, and are passed over.
    void search_again(std::shared_ptr<search_pass> pass);
    // Its walk was stopped to begin again with more keywords: likewise, the
    // bytes it has are passed over in the next walk.
    void walk_again();
    // True once no one reads it any more and it was stopped.
    bool stopped() const;
    // Whether some request reads it now (a run read for its pages goes on
    // after its readers have gone, for the pages they may ask for later).
    bool read_now() const;

private:
    void take_line(std::string_view line);
    void pass_over_what_came();
    void stop();
    void wake_waiters(std::unique_lock<std::mutex>& lock);

    const std::string keyword_;
    const std::uint64_t id_;
    std::shared_ptr<search_pass> pass_;
    net::any_io_executor executor_;
    std::function<void()> over_;
    std::uint64_t walk_id_ = 0;
    std::size_t bytes_taken_ = 0;
    std::size_t bytes_to_pass_over_ = 0;
    bool stopped_ = false;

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

// The count of posts in the site's index (the third line of _post/mdfiles.xml
// below the site root `root_fd`), 0 when it cannot be read.
std::size_t indexed_post_count(int root_fd);

// The processor time per thread a walk on `threads` threads may take: one
// search's budget, and at least what a walk of `posts` posts takes when they
// are not in memory, so that an ordinary search of a large site is not
// stopped (a million posts read from disk took 85 s of processor time, nearly
// all of it in the kernel, against some 10 s from memory). What a keyword may
// cost stays bounded by the site's size, which its owner sets.
inline constexpr std::chrono::microseconds walk_time_per_post{100};
std::chrono::milliseconds walk_processor_time(const search_budget& budget, std::size_t posts, std::size_t threads);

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

    // Searches for the run find_or_add started: at once when no walk is
    // going on, else in the next walk, with the others asked for meanwhile;
    // `over` is called once the run has ended (it gives the run's place back).
    // `posts`: the site's count of posts (indexed_post_count), which the
    // time a walk may take grows with.
    void start(const std::shared_ptr<search_run>& run, net::any_io_executor executor, const search_budget& budget,
               std::size_t posts, std::function<void()> over);
    // A walk ended (search_pass calls it), to its end when `whole`; `again`
    // are its runs that are to be searched for again, each alone, since the
    // walk was stopped.
    void walk_over(const search_pass* pass, net::any_io_executor executor, bool whole,
                   std::vector<std::shared_ptr<search_run>> again);
    // A walk's run read for pages has no reader left (search_pass calls it):
    // the searches waiting start unless some walk still read is to be waited for.
    void reader_gone();
    // A walk stopped to begin again (search_pass calls it): `runs`, its
    // unfinished ones, walk again with the searches waiting.
    void walk_restarted(const search_pass* pass, std::vector<std::shared_ptr<search_run>> runs);

    // Held by a session while it writes a whole answer of a run: the clients
    // of a walk ask for their next searches only once they have read its
    // answers, so the walk after one for several gathers until they are out.
    std::shared_ptr<void> answer_sending();

private:
    struct waiting_run {
        std::shared_ptr<search_run> run;
        net::any_io_executor executor;
        search_budget budget;
        std::size_t posts;
    };
    // The next walk waits a while after one for several ends (an eighth of
    // the last walk's time, at least 10 ms), for the searches its clients ask
    // for next, so that clients asking one after the other keep sharing one
    // walk rather than alternating between two. A walk that has gone on four
    // times as long as the last one that ended, and 100 ms at least (before
    // any: one search's processor time per thread), is held up by a costly
    // keyword: the searches asked for meanwhile stop waiting for it then and
    // walk beside it. So do they beside a walk that no request reads any
    // more (it goes on only for the later pages of its hits): a reader who
    // took the first page of one search and asked for another waits for none.
    // The gathering goes on while answers of the last walk are being written,
    // and the shortest gathering after the last is out, for at most half the
    // last walk's time: 8 clients reading 6 MB answers each came back up to
    // 40 ms after the walk's end, and one that missed the next walk waited
    // for all of it before its own.
    static constexpr auto shortest_gathering = std::chrono::milliseconds(10);
    static constexpr int gathering_share = 8;
    static constexpr int longest_gathering_share = 2;
    static constexpr auto answer_poll = std::chrono::milliseconds(1);
    clock::duration gathering() const;
    clock::duration longest_gathering() const;
    void gather(net::any_io_executor executor, clock::duration wait);
    void answer_sent();
    static constexpr int patience_factor = 4;
    static constexpr auto shortest_patience = std::chrono::milliseconds(100);
    std::chrono::milliseconds patience(const search_budget& budget, std::size_t threads) const;
    std::optional<clock::time_point> end_of_patience(clock::time_point now) const;
    void wait_out_patience(clock::time_point until, net::any_io_executor executor);
    void start_walk(std::vector<waiting_run> runs, std::unique_lock<std::mutex>& lock,
                    std::optional<clock::time_point> first_started = std::nullopt);
    // A search asked for just after a walk began makes it begin again with
    // the search among its keywords, rather than wait for all of it and
    // then walk alone: the walk's first fraction is done again, once, and
    // its clients and the new one go on sharing walks. A walk begun again
    // so is not begun again past that fraction of its first start. Up to
    // half way: a search asked for later waits for at most the other half
    // and then its own walk, one asked for before holds up the others by at
    // most half a walk, so no one waits much past one and a half walks
    // (with a quarter, those that came just past it waited 1.75 walks).
    static constexpr int restart_share = 2;
    bool restart_young_walk(clock::time_point now);
    void start_waiting(std::unique_lock<std::mutex>& lock);
    std::size_t walk_threads() const;
    void search_alone(const std::shared_ptr<search_run>& run, net::any_io_executor executor);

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

    struct walk {
        const search_pass* pass;
        clock::time_point started;
        std::chrono::milliseconds patience;
        std::size_t runs;
        std::vector<std::weak_ptr<search_run>> searched;
        std::weak_ptr<search_pass> handle;
        clock::time_point first_started; // before any restart
        bool restarting = false;

        bool read_now() const;
    };
    std::vector<walk> walks_;
    std::vector<waiting_run> waiting_;
    search_budget budget_; // the last one asked for, for a search alone
    std::size_t posts_ = 0;
    bool gathering_ = false;
    clock::time_point gathering_since_;
    std::size_t answers_sending_ = 0;
    clock::time_point last_answer_sent_;
    bool patience_timer_armed_ = false;
    std::uint64_t next_walk_id_ = 1;
    std::optional<clock::duration> last_walk_time_;
};

// One walk of the posts in a search child for the keywords of some runs:
// cuts the child's frames into each run's document.
class search_pass : public std::enable_shared_from_this<search_pass> {
public:
    search_pass(search_runs& owner, std::uint64_t id, net::any_io_executor executor,
                std::vector<std::shared_ptr<search_run>> runs)
        : owner_(owner), id_(id), executor_(executor), runs_(std::move(runs)), ended_(runs_.size(), false)
    {
    }
    std::uint64_t id() const { return id_; }
    const net::any_io_executor& executor() const { return executor_; }
    void start(std::size_t threads, const search_budget& budget);
    // A run no one reads any more (on the walk's executor): the walk stops
    // once none of its runs is read.
    void drop();
    // A run read for pages lost its last reader, or has one again (on the
    // walk's executor): a walk that no one reads gives way to every other
    // and holds up no search waiting for it.
    void reader_gone();
    void reader_back();
    // The walk is stopped and each of its unfinished runs searched for alone
    // (on the walk's executor).
    void split();
    // The walk is stopped and its unfinished runs handed back to the owner,
    // to walk again with more (on the walk's executor).
    void restart();

private:
    void take(std::string_view bytes);
    void take_frame_head();
    void over(search_child_result result);
    // Tells the owner, once, that the walk is over.
    void tell_over(bool whole, std::vector<std::shared_ptr<search_run>> again);

    search_runs& owner_;
    const std::uint64_t id_;
    const net::any_io_executor executor_;
    bool cancelled_ = false;
    bool told_over_ = false;
    const std::vector<std::shared_ptr<search_run>> runs_;
    std::vector<bool> ended_;
    std::shared_ptr<search_child> child_;
    std::string frame_head_;
    std::size_t frame_run_ = 0;
    std::size_t frame_left_ = 0;
    bool framing_failed_ = false;
};
