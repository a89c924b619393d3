// The runs of searches, shared. The child's document is cut into lines as
// it comes; a waiter is woken with no lock held, so it may read the run or
// wait again at once.
#include "serve/search_runs.hpp"

#include "writers/search_xml.hpp"

#include <algorithm>
#include <optional>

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

void search_run::start(net::any_io_executor executor, std::size_t threads, const search_budget& budget,
                       std::function<void()> over)
{
    executor_ = executor;
    over_ = std::move(over);
    child_ = std::make_shared<search_child>(executor);
    const auto self = shared_from_this();
    child_->start(
        keyword_, threads, budget, [self](search_child_result result) { self->finish(std::move(result)); },
        [self](std::string_view bytes) { self->take_output(bytes); });
}

void search_run::take_output(std::string_view bytes)
{
    std::unique_lock lock(mutex_);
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
    wake_waiters(lock);
    lock.unlock();
    over_();
}

void search_run::join(bool for_pages)
{
    std::lock_guard lock(mutex_);
    ++readers_;
    for_pages_ = for_pages_ || for_pages;
}

void search_run::leave()
{
    std::lock_guard lock(mutex_);
    if (--readers_ != 0 || done_ || for_pages_)
        return;
    // The child lives on its executor; it is stopped there.
    net::post(executor_, [self = shared_from_this()] { self->stop(); });
}

void search_run::stop()
{
    std::unique_lock lock(mutex_);
    if (done_ || readers_ != 0 || for_pages_)
        return;
    child_->cancel();
    result_ = search_child_result{};
    done_ = true;
    wake_waiters(lock);
    lock.unlock();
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
