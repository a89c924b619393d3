// The runs of searches, shared. The child's document is cut into lines as
// it comes; a waiter is woken with no lock held, so it may read the run or
// wait again at once.
#include "serve/search_runs.hpp"

#include "writers/search_xml.hpp"

#include "io/work_pool.hpp"
#include "serve/site_files.hpp"
#include "search/search.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unistd.h>

namespace {

constexpr std::string_view item_start = "\t\t<item>";
constexpr std::string_view count_start = "\t<num>";
constexpr std::string_view count_end = "</num>";
constexpr std::string_view time_start = "\t<time>";
constexpr std::string_view time_end = "</time>";

// The text between `start` and `end` when `line` is made of them and it.
std::optional<std::string_view> between(std::string_view line, std::string_view start, std::string_view end)
{
    if (line.size() < start.size() + end.size() || line.substr(0, start.size()) != start ||
        line.substr(line.size() - end.size()) != end)
        return std::nullopt;
    return line.substr(start.size(), line.size() - start.size() - end.size());
}

} // namespace

void search_run::walk_with(std::shared_ptr<search_pass> pass, net::any_io_executor executor, std::function<void()> over)
{
    std::lock_guard lock(mutex_);
    walk_id_ = pass ? pass->id() : 0;
    pass_ = std::move(pass);
    executor_ = executor;
    if (over)
        over_ = std::move(over);
}

void search_run::search_again(std::shared_ptr<search_pass> pass)
{
    std::lock_guard lock(mutex_);
    walk_id_ = pass->id();
    executor_ = pass->executor();
    pass_ = std::move(pass);
    pass_over_what_came();
}

void search_run::walk_again()
{
    std::lock_guard lock(mutex_);
    pass_.reset();
    pass_over_what_came();
}

// A walk stopped before it caught up with an earlier one had brought less
// than that one: what came is the larger of the two.
void search_run::pass_over_what_came()
{
    bytes_to_pass_over_ = std::max(bytes_to_pass_over_, bytes_taken_);
    bytes_taken_ = 0;
}

std::uint64_t search_run::walk_id() const
{
    std::lock_guard lock(mutex_);
    return walk_id_;
}

bool search_run::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool search_run::read_now() const
{
    std::lock_guard lock(mutex_);
    return readers_ != 0;
}

void search_run::take_output(std::string_view bytes)
{
    std::unique_lock lock(mutex_);
    if (done_)
        return;
    // A search again writes what the first one did first: the same walk, the same lines.
    const std::size_t seen = bytes_taken_;
    bytes_taken_ += bytes.size();
    if (seen < bytes_to_pass_over_)
        bytes.remove_prefix(std::min(bytes.size(), bytes_to_pass_over_ - seen));
    for (std::size_t feed; (feed = bytes.find('\n')) != std::string_view::npos;) {
        if (unfinished_line_.empty()) {
            take_line(bytes.substr(0, feed));
        } else {
            unfinished_line_.append(bytes.substr(0, feed));
            take_line(unfinished_line_);
            unfinished_line_.clear();
        }
        bytes.remove_prefix(feed + 1);
    }
    // Bounded by the child's memory budget, as the whole document was.
    unfinished_line_.append(bytes);
    wake_waiters(lock);
}

// The head lines and "</mdfile>" carry nothing; the end's count and time are kept.
void search_run::take_line(std::string_view line)
{
    if (line.substr(0, item_start.size()) == item_start) {
        item_lines_.append(line);
        item_lines_.push_back('\n');
        item_ends_.push_back(item_lines_.size());
    } else if (const auto count = between(line, count_start, count_end)) {
        count_text_ = *count;
    } else if (const auto time = between(line, time_start, time_end)) {
        time_text_ = *time;
    }
}

void search_run::finish(search_child_result result)
{
    std::unique_lock lock(mutex_);
    if (done_)
        return;
    const bool documented = result.outcome == search_outcome::found || result.outcome == search_outcome::invalid_keyword;
    if (documented) {
        // The end line has no line feed; it is the last thing the child wrote.
        const bool whole = unfinished_line_ == "</data>" && count_text_ == std::to_string(item_ends_.size());
        // The document is put together for each whole answer, not kept twice.
        if (!whole)
            result = search_child_result{};
    } else if (result.outcome == search_outcome::too_complex) {
        result.body = unfinished_line_; // the reason, all the child wrote
    }
    result_ = std::move(result);
    done_ = true;
    // The walk holds its runs; a run ended lets go of its walk.
    pass_.reset();
    wake_waiters(lock);
    lock.unlock();
    over_();
}

void search_run::join(bool for_pages)
{
    std::lock_guard lock(mutex_);
    if (readers_++ == 0 && for_pages_ && !done_ && pass_)
        net::post(executor_, [pass = pass_] { pass->reader_back(); });
    for_pages_ = for_pages_ || for_pages;
}

void search_run::leave()
{
    std::lock_guard lock(mutex_);
    if (--readers_ != 0 || done_)
        return;
    if (for_pages_) {
        if (pass_)
            net::post(executor_, [pass = pass_] { pass->reader_gone(); });
        return;
    }
    // The walk lives on its executor; the run is stopped there.
    net::post(executor_, [self = shared_from_this()] { self->stop(); });
}

void search_run::stop()
{
    std::unique_lock lock(mutex_);
    if (done_ || readers_ != 0 || for_pages_)
        return;
    result_ = search_child_result{};
    done_ = true;
    stopped_ = true;
    const std::shared_ptr<search_pass> pass = std::move(pass_);
    pass_.reset();
    wake_waiters(lock);
    lock.unlock();
    // The walk's state is its executor's, which may not be the one this runs on.
    if (pass)
        net::post(pass->executor(), [pass] { pass->drop(); });
    over_();
}

void search_run::wake_waiters(std::unique_lock<std::mutex>& lock)
{
    if (waiters_.empty())
        return;
    std::vector<std::function<void()>> woken;
    std::erase_if(waiters_, [&](waiter& waiting) {
        if (!done_ && item_ends_.size() <= waiting.have)
            return false;
        woken.push_back(std::move(waiting.wake));
        return true;
    });
    lock.unlock();
    for (const auto& wake : woken)
        wake();
    lock.lock();
}

std::size_t search_run::read_items(std::size_t from, std::string& out, std::size_t max_bytes) const
{
    std::lock_guard lock(mutex_);
    if (from >= item_ends_.size())
        return from;
    const std::size_t first = from == 0 ? 0 : item_ends_[from - 1];
    // The lines up to about `max_bytes` more, and always one.
    const std::size_t room = max_bytes > out.size() ? max_bytes - out.size() : 0;
    const auto after = std::upper_bound(item_ends_.begin() + static_cast<std::ptrdiff_t>(from), item_ends_.end(), first + room);
    const std::size_t next = std::max(from + 1, static_cast<std::size_t>(after - item_ends_.begin()));
    out.append(item_lines_, first, item_ends_[next - 1] - first);
    return next;
}

void search_run::when_beyond(std::size_t have, std::function<void()> wake)
{
    {
        std::lock_guard lock(mutex_);
        if (!done_ && item_ends_.size() <= have) {
            waiters_.push_back({have, std::move(wake)});
            return;
        }
    }
    wake();
}

bool search_run::done() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

search_child_result search_run::result() const
{
    std::lock_guard lock(mutex_);
    search_child_result result = result_;
    if (result.outcome == search_outcome::found || result.outcome == search_outcome::invalid_keyword)
        result.body = search_xml_of_parts(count_text_, time_text_, item_lines_);
    return result;
}

search_outcome search_run::outcome() const
{
    std::lock_guard lock(mutex_);
    return result_.outcome;
}

std::size_t search_run::hit_count() const
{
    std::lock_guard lock(mutex_);
    return item_ends_.size();
}

std::string search_run::stream_tail() const
{
    std::lock_guard lock(mutex_);
    return search_stream_tail_of_parts(count_text_, time_text_);
}

bool search_run::keyword_invalid() const
{
    std::lock_guard lock(mutex_);
    return done_ && result_.outcome == search_outcome::invalid_keyword;
}

std::shared_ptr<search_run> search_runs::find_or_add(const std::string& keyword,
                                                     const std::function<bool()>& may_start, bool& started)
{
    started = false;
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    drop_old(now);
    for (const entry& kept : entries_)
        if (kept.run->keyword() == keyword)
            return kept.run;
    if (!may_start())
        return nullptr;
    started = true;
    entries_.push_back({std::make_shared<search_run>(keyword, next_id_++), now});
    return entries_.back().run;
}

void search_runs::forget_all()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// Runs still going are never dropped here: the cap on searches at once
// bounds them. A run that did not end with a document is not kept.
void search_runs::drop_old(clock::time_point now)
{
    std::size_t kept_runs = 0;
    std::size_t kept_hits = 0;
    // Newest first, so the old ones go when the bounds are reached.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->run->done())
            continue;
        const search_outcome outcome = it->run->outcome();
        const std::size_t hits = it->run->hit_count();
        const bool keep = now - it->started < kept_for && kept_runs < most_kept_runs &&
                          kept_hits + hits <= most_kept_hits &&
                          (outcome == search_outcome::found || outcome == search_outcome::invalid_keyword);
        if (keep) {
            ++kept_runs;
            kept_hits += hits;
        } else {
            it->run.reset();
        }
    }
    std::erase_if(entries_, [](const entry& kept) { return !kept.run; });
}

std::size_t indexed_post_count(int root_fd)
{
    const std::optional<opened_file> list = open_site_file(root_fd, {"_post", "mdfiles.xml"});
    char head[256];
    const ssize_t got = list ? ::pread(list->fd.get(), head, sizeof head, 0) : -1;
    if (got <= 0)
        return 0;
    const std::string_view text(head, static_cast<std::size_t>(got));
    const std::size_t at = text.find("\n\t<num>");
    std::size_t count = 0;
    if (at == std::string_view::npos)
        return 0;
    const char* digits = text.data() + at + 7;
    std::from_chars(digits, text.data() + text.size(), count);
    return count;
}

std::chrono::milliseconds walk_processor_time(const search_budget& budget, std::size_t posts, std::size_t threads)
{
    const auto walk = std::chrono::ceil<std::chrono::milliseconds>(walk_time_per_post * posts) /
                      static_cast<std::int64_t>(std::max<std::size_t>(1, threads));
    return std::max(budget.processor_time, walk);
}

void search_runs::start(const std::shared_ptr<search_run>& run, net::any_io_executor executor,
                        const search_budget& budget, std::size_t posts, std::function<void()> over)
{
    std::unique_lock lock(mutex_);
    // Stopped before its walk, it gives its place back at once (stop needs the executor).
    run->walk_with(nullptr, executor, std::move(over));
    waiting_.push_back({run, executor, budget, posts});
    budget_ = budget;
    posts_ = posts;
    if (gathering_)
        return;
    if (restart_young_walk(clock::now()))
        return;
    if (const auto patient_until = end_of_patience(clock::now()))
        wait_out_patience(*patient_until, executor);
    else
        start_waiting(lock);
}

// The time until which some walk going on is still to be waited for; none
// when every one has gone on past its patience.
std::optional<search_runs::clock::time_point> search_runs::end_of_patience(clock::time_point now) const
{
    std::optional<clock::time_point> until;
    for (const walk& going : walks_)
        if (now - going.started < going.patience && going.read_now())
            until = std::max(until.value_or(now), going.started + going.patience);
    return until;
}

bool search_runs::restart_young_walk(clock::time_point now)
{
    if (!last_walk_time_)
        return false;
    const clock::duration window = *last_walk_time_ / restart_share;
    for (walk& going : walks_) {
        if (going.restarting)
            return true; // the waiting runs go with it
    }
    for (walk& going : walks_) {
        if (now - going.first_started >= window || going.runs + waiting_.size() > most_keywords_together ||
            !going.read_now())
            continue;
        const std::shared_ptr<search_pass> pass = going.handle.lock();
        if (!pass)
            continue;
        going.restarting = true;
        net::post(pass->executor(), [pass] { pass->restart(); });
        return true;
    }
    return false;
}

void search_runs::walk_restarted(const search_pass* pass, std::vector<std::shared_ptr<search_run>> runs)
{
    std::unique_lock lock(mutex_);
    const auto ended = std::find_if(walks_.begin(), walks_.end(), [&](const walk& going) { return going.pass == pass; });
    if (ended == walks_.end())
        return;
    const clock::time_point first_started = ended->first_started;
    walks_.erase(ended);
    std::vector<waiting_run> together;
    for (std::shared_ptr<search_run>& run : runs) {
        run->walk_again();
        together.push_back({std::move(run), pass->executor(), budget_, posts_});
    }
    std::erase_if(waiting_, [](const waiting_run& waiting) { return waiting.run->stopped(); });
    for (waiting_run& waiting : waiting_) {
        if (together.size() == most_keywords_together)
            break;
        together.push_back(std::move(waiting));
    }
    waiting_.erase(waiting_.begin(),
                   waiting_.begin() + static_cast<std::ptrdiff_t>(together.size() - runs.size()));
    start_walk(std::move(together), lock, first_started);
    if (!waiting_.empty())
        start_waiting(lock);
}

bool search_runs::walk::read_now() const
{
    return std::any_of(searched.begin(), searched.end(), [](const std::weak_ptr<search_run>& run) {
        const std::shared_ptr<search_run> alive = run.lock();
        return alive && alive->read_now();
    });
}

// The searches waiting for a walk held up by a costly keyword start once
// its patience runs out, if it has not ended by then.
void search_runs::wait_out_patience(clock::time_point until, net::any_io_executor executor)
{
    if (patience_timer_armed_)
        return;
    patience_timer_armed_ = true;
    auto timer = std::make_shared<net::steady_timer>(executor, until);
    timer->async_wait([this, timer, executor](boost::system::error_code) {
        std::unique_lock lock(mutex_);
        patience_timer_armed_ = false;
        if (waiting_.empty() || gathering_)
            return;
        if (const auto later = end_of_patience(clock::now()))
            wait_out_patience(*later, executor);
        else
            start_waiting(lock);
    });
}

void search_runs::start_waiting(std::unique_lock<std::mutex>& lock)
{
    std::vector<waiting_run> runs = std::move(waiting_);
    waiting_.clear();
    std::erase_if(runs, [](const waiting_run& waiting) { return waiting.run->stopped(); });
    for (std::size_t first = 0; first < runs.size(); first += most_keywords_together) {
        const std::size_t end = std::min(runs.size(), first + most_keywords_together);
        start_walk(std::vector<waiting_run>(runs.begin() + static_cast<std::ptrdiff_t>(first),
                                            runs.begin() + static_cast<std::ptrdiff_t>(end)),
                   lock);
    }
}

void search_runs::start_walk(std::vector<waiting_run> runs, std::unique_lock<std::mutex>&,
                             std::optional<clock::time_point> first_started)
{
    if (runs.empty())
        return;
    std::vector<std::shared_ptr<search_run>> searched;
    for (const waiting_run& waiting : runs)
        searched.push_back(waiting.run);
    std::vector<std::weak_ptr<search_run>> read_by(searched.begin(), searched.end());
    const auto pass = std::make_shared<search_pass>(*this, next_walk_id_++, runs.front().executor, std::move(searched));
    const std::size_t threads = walk_threads();
    search_budget budget = runs.front().budget;
    budget.processor_time = walk_processor_time(budget, runs.front().posts, threads);
    const clock::time_point now = clock::now();
    walks_.push_back({pass.get(), now, patience(budget, threads), runs.size(), std::move(read_by), pass,
                      first_started.value_or(now)});
    for (const waiting_run& waiting : runs)
        waiting.run->walk_with(pass, runs.front().executor, {});
    pass->start(threads, budget);
    // A walk for several that goes on twice past its patience holds them all
    // up for the one costly keyword among them: each is then searched for alone.
    if (runs.size() > 1) {
        auto timer = std::make_shared<net::steady_timer>(pass->executor(), 2 * walks_.back().patience);
        timer->async_wait([weak = std::weak_ptr<search_pass>(pass), timer](boost::system::error_code waited) {
            if (const auto walking = weak.lock(); walking && !waited)
                walking->split();
        });
    }
}

// The processors are shared among the walks that requests read now. One that
// no one reads any more runs behind every other process (for the later pages
// of its hits): taking half the threads from the next search for it would
// only slow that one, which has the processors anyway.
std::size_t search_runs::walk_threads() const
{
    const auto read = static_cast<std::size_t>(
        std::count_if(walks_.begin(), walks_.end(), [](const walk& going) { return going.read_now(); }));
    return std::max<std::size_t>(1, thread_count() / (read + 1));
}

search_runs::clock::duration search_runs::gathering() const
{
    return std::max<clock::duration>(shortest_gathering, last_walk_time_.value_or(clock::duration{}) / gathering_share);
}

std::chrono::milliseconds search_runs::patience(const search_budget& budget, std::size_t) const
{
    if (!last_walk_time_)
        return budget.processor_time;
    return std::max(shortest_patience,
                    std::chrono::ceil<std::chrono::milliseconds>(*last_walk_time_ * patience_factor + gathering()));
}

// A run whose walk with others was stopped (by the budget of them all) is
// searched for again alone, at once: a keyword that takes all the budget
// does so by itself, and the others end as they would have alone.
void search_runs::search_alone(const std::shared_ptr<search_run>& run, net::any_io_executor executor)
{
    const auto pass =
        std::make_shared<search_pass>(*this, next_walk_id_++, executor, std::vector<std::shared_ptr<search_run>>{run});
    const std::size_t threads = walk_threads();
    search_budget budget = budget_;
    budget.processor_time = walk_processor_time(budget_, posts_, threads);
    const clock::time_point now = clock::now();
    walks_.push_back({pass.get(), now, patience(budget, threads), 1, {run}, pass, now});
    run->search_again(pass);
    pass->start(threads, budget);
}

void search_runs::walk_over(const search_pass* pass, net::any_io_executor executor, bool whole,
                            std::vector<std::shared_ptr<search_run>> again)
{
    std::unique_lock lock(mutex_);
    const auto ended = std::find_if(walks_.begin(), walks_.end(), [&](const walk& going) { return going.pass == pass; });
    bool shared = false;
    if (ended != walks_.end()) {
        if (whole)
            last_walk_time_ = clock::now() - ended->started;
        shared = ended->runs > 1;
        walks_.erase(ended);
    }
    for (const std::shared_ptr<search_run>& run : again)
        search_alone(run, executor);
    // After a walk for several, their clients' next searches are on their way.
    if ((waiting_.empty() && !shared) || gathering_)
        return;
    gathering_ = true;
    gathering_since_ = clock::now();
    gather(executor, gathering());
}

void search_runs::gather(net::any_io_executor executor, clock::duration wait)
{
    auto timer = std::make_shared<net::steady_timer>(executor, wait);
    timer->async_wait([this, timer, executor](boost::system::error_code) {
        std::unique_lock gathered(mutex_);
        const auto now = clock::now();
        if (now - gathering_since_ < longest_gathering()) {
            if (answers_sending_ > 0)
                return gather(executor, answer_poll);
            if (now - last_answer_sent_ < shortest_gathering)
                return gather(executor, last_answer_sent_ + shortest_gathering - now);
        }
        gathering_ = false;
        start_waiting(gathered);
    });
}

search_runs::clock::duration search_runs::longest_gathering() const
{
    return std::max(gathering(), last_walk_time_.value_or(clock::duration{}) / longest_gathering_share);
}

std::shared_ptr<void> search_runs::answer_sending()
{
    std::lock_guard lock(mutex_);
    ++answers_sending_;
    return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { answer_sent(); });
}

void search_runs::answer_sent()
{
    std::lock_guard lock(mutex_);
    --answers_sending_;
    last_answer_sent_ = clock::now();
}

void search_runs::reader_gone()
{
    std::unique_lock lock(mutex_);
    if (waiting_.empty() || gathering_ || end_of_patience(clock::now()))
        return;
    start_waiting(lock);
}

void search_pass::reader_gone()
{
    const bool read = std::any_of(runs_.begin(), runs_.end(), [](const auto& run) { return run->read_now(); });
    if (!read && child_ && !cancelled_ && !told_over_)
        child_->run_behind(true);
    owner_.reader_gone();
}

void search_pass::reader_back()
{
    if (child_ && !cancelled_ && !told_over_)
        child_->run_behind(false);
}

void search_pass::start(std::size_t threads, const search_budget& budget)
{
    child_ = std::make_shared<search_child>(executor_);
    std::vector<std::string> keywords;
    for (const std::shared_ptr<search_run>& run : runs_)
        keywords.push_back(run->keyword());
    const auto self = shared_from_this();
    child_->start(
        keywords, threads, budget, [self](search_child_result result) { self->over(std::move(result)); },
        [self](std::string_view bytes) { self->take(bytes); });
}

// "K N\n" and N bytes for run K, or "K =S\n": run K ended with status S.
void search_pass::take(std::string_view bytes)
{
    // What a stopped child wrote before it was killed is no one's now: its
    // runs walk again, and their next walk brings the same bytes.
    if (cancelled_)
        return;
    while (!bytes.empty() && !framing_failed_) {
        if (frame_left_ > 0) {
            const std::size_t part = std::min(frame_left_, bytes.size());
            runs_[frame_run_]->take_output(bytes.substr(0, part));
            frame_left_ -= part;
            bytes.remove_prefix(part);
            continue;
        }
        const std::size_t feed = bytes.find('\n');
        frame_head_.append(bytes.substr(0, feed));
        if (feed == std::string_view::npos) {
            framing_failed_ = frame_head_.size() > 64;
            return;
        }
        bytes.remove_prefix(feed + 1);
        take_frame_head();
        frame_head_.clear();
    }
}

void search_pass::take_frame_head()
{
    const std::size_t space = frame_head_.find(' ');
    std::size_t run = 0;
    std::size_t value = 0;
    const char* text = frame_head_.data();
    const bool ends = space != std::string::npos && space + 1 < frame_head_.size() && frame_head_[space + 1] == '=';
    const std::size_t value_at = space + (ends ? 2 : 1);
    if (space == std::string::npos ||
        std::from_chars(text, text + space, run).ptr != text + space || run >= runs_.size() ||
        std::from_chars(text + value_at, text + frame_head_.size(), value).ptr != text + frame_head_.size()) {
        framing_failed_ = true;
        return;
    }
    if (!ends) {
        frame_run_ = run;
        frame_left_ = value;
        return;
    }
    ended_[run] = true;
    runs_[run]->finish({outcome_of_status(static_cast<int>(value)), {}});
    // The child is ending now; the next walk need not wait for its exit.
    if (std::all_of(ended_.begin(), ended_.end(), [](bool ended) { return ended; }))
        tell_over(true, {});
}

void search_pass::tell_over(bool whole, std::vector<std::shared_ptr<search_run>> again)
{
    if (told_over_)
        return;
    told_over_ = true;
    owner_.walk_over(this, executor_, whole, std::move(again));
}

void search_pass::over(search_child_result result)
{
    // A child stopped (by the budget of all its keywords, or otherwise) while
    // it searched for several: each unfinished one is searched for again alone.
    const bool stopped = result.outcome == search_outcome::over_budget || result.outcome == search_outcome::failed;
    std::vector<std::shared_ptr<search_run>> again;
    for (std::size_t k = 0; k < runs_.size(); ++k) {
        if (ended_[k] || runs_[k]->stopped())
            continue;
        if (stopped && runs_.size() > 1)
            again.push_back(runs_[k]);
        else
            runs_[k]->finish({result.outcome == search_outcome::found ? search_outcome::failed : result.outcome, {}});
    }
    tell_over(result.outcome == search_outcome::found, std::move(again));
}

void search_pass::split()
{
    if (told_over_ || cancelled_)
        return;
    cancelled_ = true;
    child_->cancel();
    std::vector<std::shared_ptr<search_run>> again;
    for (std::size_t k = 0; k < runs_.size(); ++k)
        if (!ended_[k] && !runs_[k]->stopped())
            again.push_back(runs_[k]);
    tell_over(false, std::move(again));
}

void search_pass::restart()
{
    std::vector<std::shared_ptr<search_run>> again;
    if (!told_over_ && !cancelled_) {
        cancelled_ = true;
        child_->cancel();
        for (std::size_t k = 0; k < runs_.size(); ++k)
            if (!ended_[k] && !runs_[k]->stopped())
                again.push_back(runs_[k]);
        told_over_ = true;
    }
    // The owner forgets the walk either way: one that ended meanwhile told it already.
    owner_.walk_restarted(this, std::move(again));
}

void search_pass::drop()
{
    for (std::size_t k = 0; k < runs_.size(); ++k)
        if (!ended_[k] && !runs_[k]->stopped())
            return;
    if (!child_ || cancelled_ || told_over_)
        return;
    cancelled_ = true;
    child_->cancel();
    tell_over(false, {});
}
