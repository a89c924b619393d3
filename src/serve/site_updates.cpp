// The in-process update and the one line that reports each run.
#include "serve/site_updates.hpp"

#include "catalogue/header.hpp"
#include "catalogue/site_layout.hpp"
#include "io/report.hpp"
#include "update/update_run.hpp"
#include "writers/post_list.hpp"

#include <chrono>
#include <cstdio>
#include <new>

namespace {

// What mdindex update's status 1 means: the update completed.
constexpr int update_completed = 1;
// A wall clock that moved against the steady one by more than this was set.
constexpr std::int64_t clock_step_ms = 1000;

std::string seconds_text(std::chrono::steady_clock::duration took)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(took).count());
    return text;
}

void report_stop(std::string_view what, std::string_view path, std::string_view reason)
{
    report(what, shown_name(path) + ": " + std::string(reason));
}

// The update as `mdindex update` runs it after its start-up checks; what
// stops it is told as the server's error, as the line mdindex would give.
int update_reporting_stops(kept_update& kept, work_pool& pool)
{
    try {
        prepare_site();
        const update_outcome outcome = update_site(kept, pool);
        if (outcome.status != update_completed)
            report("update incomplete", "some index files could not be written");
        return outcome.status;
    } catch (const error_stop& e) {
        report_stop("update stopped", e.path(), e.reason());
    } catch (const std::bad_alloc&) {
        report_stop("update stopped", "update", "out of memory");
    } catch (const std::exception& e) {
        report_stop("update stopped", "update", e.what());
    }
    kept.forget_all();
    return exit_error_stop;
}

} // namespace

site_updates::site_updates()
{
    // The first run walks the tree: nothing before it was watched.
    pending_.entries_changed = true;
    // The server's standard output is its address line, not the update's.
    show_open_failures(false);
}

void site_updates::add(post_changes&& changes)
{
    std::lock_guard lock(mutex_);
    pending_.add(changes);
}

void site_updates::watch_with(std::function<bool()> catch_up)
{
    std::lock_guard lock(mutex_);
    catch_up_ = std::move(catch_up);
}

post_changes site_updates::take_changes()
{
    std::function<bool()> catch_up;
    {
        std::lock_guard lock(mutex_);
        catch_up = catch_up_;
    }
    // The watcher's events reach add() on its thread; the lock is not held meanwhile.
    const bool all_seen = catch_up && catch_up();
    std::lock_guard lock(mutex_);
    if (!all_seen) {
        pending_.index_files_unseen = true;
        pending_.entries_changed = true;
    }
    post_changes taken = std::move(pending_);
    pending_ = post_changes();
    return taken;
}

// Nothing in the index depends on the clock, but a clock that was set may
// come with file times the watcher saw no event for: then nothing kept is trusted.
bool site_updates::clock_stepped()
{
    using namespace std::chrono;
    const std::int64_t offset = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
                                duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    const bool stepped = clock_offset_ && (offset - *clock_offset_ > clock_step_ms || *clock_offset_ - offset > clock_step_ms);
    clock_offset_ = offset;
    return stepped;
}

int site_updates::run()
{
    const post_changes changes = take_changes();
    if (clock_stepped())
        kept_.forget_all();
    else
        kept_.forget(changes);
    const auto started = std::chrono::steady_clock::now();
    if (!pool_)
        pool_.emplace(thread_count());
    const int status = update_reporting_stops(kept_, *pool_);
    if (status == update_completed) {
        const std::size_t posts = listed_post_count(post_folder_file_path(post_dir, class_list_file_name));
        report("updated", std::to_string(posts) + (posts == 1 ? " post in " : " posts in ") +
                              seconds_text(std::chrono::steady_clock::now() - started) + " s");
    }
    return status;
}
