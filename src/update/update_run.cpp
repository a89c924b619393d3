// The start-up of a site run, the one place errors that stop it are
// reported, and the update pipeline with its call order.
#include "update/update_run.hpp"

#include "catalogue/header.hpp"
#include "catalogue/scan.hpp"
#include "catalogue/site_layout.hpp"
#include "io/cleanup.hpp"
#include "io/config.hpp"
#include "io/left_until_exit.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "io/site_lock.hpp"
#include "io/work_pool.hpp"
#include "writers/class_index.hpp"
#include "writers/class_lists.hpp"
#include "writers/list_skips.hpp"
#include "writers/ordering.hpp"
#include "writers/post_list.hpp"
#include "writers/sitemap.hpp"
#include "writers/tag_index.hpp"

#include <boost/filesystem.hpp>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const std::string postdir(post_dir);

// `path` without its trailing "/", so that a file standing there is seen as
// one. `_post` may be a link to the posts; a link anywhere below it would let
// a site's tree send index files out of the site, so `links_allowed` is false
// for the folders under it.
void ensure_folder(const std::string& path, bool links_allowed)
{
    const fs::path folder(path.substr(0, path.size() - 1));
    boost::system::error_code error;
    if (fs::is_directory(folder, error)) {
        if (!links_allowed && fs::is_symlink(fs::symlink_status(folder, error)))
            throw error_stop(folder.string(),
                             "it is a symbolic link; index files are not written through links");
        return;
    }
    if (fs::exists(fs::symlink_status(folder, error)))
        throw error_stop(folder.string(), "not a folder");
    if (!fs::create_directory(folder, error) && error)
        throw error_stop(folder.string(), "cannot create folder: " + error.message());
}

void report_error_stop(const std::string& path, const std::string& reason)
{
    std::cout.flush();
    report(path, reason);
}

// Large blocks (the rendered lines, a long list's positions) come from the
// allocator's heaps instead of mappings of their own. Unmapping one makes
// the kernel interrupt every other thread of the process to flush its
// address translations, which on many threads cost a tenth of an update's
// wall time; the run ends soon after, memory and all.
//
// Each heap also grows in large steps. Every step changes the process's
// mappings, and while one thread does so the others' page faults wait: on
// fifteen threads small steps cost about a twentieth of the processor time.
// Room a heap takes but never touches costs no memory.
void tune_the_allocator()
{
#if defined(__GLIBC__)
    constexpr int largest_heap_block = 32 << 20; // the most glibc allows
    ::mallopt(M_MMAP_THRESHOLD, largest_heap_block);
    constexpr int heap_step = 16 << 20;
    ::mallopt(M_TOP_PAD, heap_step);
#endif
}

// A scan with nothing kept reads every post on threads made for it, whose
// allocator arenas need not be those that held the catalogue forgotten
// before it (in doubt, or after a failure): what that catalogue left free
// in them would stay in memory beside the new one, some 300 MB at a million
// posts, unless given back to the system first.
void give_back_free_memory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

template <class Value>
void dispose(update_memory memory, Value&& value)
{
    if (memory == update_memory::left_until_exit)
        keep_until_exit(std::move(value));
}

// Growing the per-post sequences by doubling moves every string again and
// again and faults in fresh memory each time. The last run's count, with
// room for some new posts, is a good guess; the room never written is never
// faulted in, and a wrong guess costs nothing but the growing.
void reserve_for_posts(std::size_t expected, post_catalogue& catalogue)
{
    if (expected == 0)
        return;
    expected += expected / 8;
    try {
        for (string_list* list :
             {&catalogue.md_files, &catalogue.md_titles, &catalogue.md_updates, &catalogue.md_dates})
            list->reserve(expected);
        catalogue.md_tags.reserve(expected);
    } catch (const std::bad_alloc&) {
        // Only a guess: the sequences grow as they must.
    }
}

// The posts whose file could not be opened keep an empty header; each is
// told on standard output, as always, and named on standard error.
void report_unopened_posts(const std::vector<unopened_post>& unopened)
{
    for (const unopened_post& post : unopened) {
        report_open_failure();
        report_warning(post.path, std::string("cannot open: ") + std::strerror(post.error));
    }
}

// Posts without a date sort last in the archive; one line tells how many.
void warn_of_posts_without_date(const post_catalogue& catalogue)
{
    std::size_t count = 0;
    std::size_t first = 0;
    for (std::size_t p = 0; p < catalogue.post_count(); ++p) {
        if (!catalogue.md_dates[p].empty())
            continue;
        if (count++ == 0)
            first = p;
    }
    if (count == 0)
        return;
    report_warning(catalogue.md_files[first],
                   count == 1 ? std::string("no date in its header")
                              : "no date in its header, nor in those of " + std::to_string(count - 1) +
                                    (count == 2 ? " other post" : " other posts"));
}

// The lists a kept run writes: all of them, their versions recorded, when
// the kept catalogue is not the one the last run's lists belong to (the
// first run, or after doubt or a failure); else those that may have changed.
// `tags_before` is given where the kept catalogue was read again in place.
void plan_list_skips(const post_catalogue& catalogue, const kept_update* kept, const kept_marks& marks,
                     const std::vector<std::pair<std::size_t, string_list>>* tags_before,
                     std::optional<list_skips>& skips)
{
    if (kept == nullptr)
        return;
    const std::uint64_t serial = kept->posts.serial();
    if (serial != 0 && kept->lists.catalogue_serial == serial)
        skips.emplace(postdir,
                      kept_run{tags_before != nullptr ? catalogue : kept->posts.catalogue(), marks.kept_ids, kept->lists,
                               tags_before},
                      catalogue);
    else
        skips.emplace();
}

// `skips` is given in a kept run only.
void write_index_files(const post_catalogue& catalogue, work_pool& pool, update_memory memory, list_skips* skips,
                       kept_lists* kept, std::shared_ptr<line_storage>* line_room, per_post_vectors* reused)
{
    warn_of_posts_without_date(catalogue);
    output_class_xml(postdir, catalogue.main_classes, catalogue.sub_classes);
    // The item lines are rendered and the tags numbered by the pool
    // while the two orderings share it; the second starts from the
    // order the first left.
    rendered_posts posts;
    if (line_room != nullptr) {
        if (!*line_room)
            *line_room = std::make_shared<line_storage>();
        posts.storage = *line_room;
    }
    if (reused != nullptr)
        posts.line_of_post = std::move(reused->line_of_post);
    start_rendering(catalogue, pool, posts);
    numbered_tags tags;
    // Weighed as the longest, as it takes all the tags of every post.
    pool.submit([&catalogue, &tags, &pool] { tags = number_tags(catalogue, pool); }, catalogue.post_count());
    const post_order by_date = order_by_key(catalogue.md_dates, walk_order(catalogue.post_count()), pool);
    post_order by_update = order_by_key(catalogue.md_updates, by_date, pool);
    pool.wait();

    // The files that do not depend on each other are written as tasks.
    const std::string archive_path = post_folder_file_path(postdir, archive_file_name);
    const std::string class_list = post_folder_file_path(postdir, class_list_file_name);
    const auto site_wide_list_must_be_written = [skips](const std::string& path) {
        return skips == nullptr || skips->must_write(path, skips->all_posts_changed());
    };
    if (site_wide_list_must_be_written(archive_path))
        pool.submit([&posts, &by_date, skips] { output_all_md_xml(postdir, archive_file_name, posts, by_date, skips); },
                    catalogue.post_count());
    // Every writer from here on follows the catalogue order.
    settled_posts settled = reused != nullptr ? settled_posts(posts, std::move(by_update), *reused)
                                              : settled_posts(posts, std::move(by_update));
    if (site_wide_list_must_be_written(class_list))
        pool.submit([&posts, &settled, skips] {
            output_all_md_xml(postdir, class_list_file_name, posts, settled.order(), skips);
        }, catalogue.post_count());
    if (skips != nullptr)
        skips->mark_moved(catalogue, settled);
    output_class_md_xml(postdir, catalogue, settled, pool, skips);
    output_sub_class_md_xml(postdir, catalogue, settled, pool, skips);
    ordered_tags tag_order = order_tags(tags, settled);
    output_tag_xml(postdir, catalogue, tags, tag_order, settled, pool, skips);
    if (skips != nullptr)
        skips->done_looking();
    pool.wait();
    if (skips != nullptr)
        skips->keep(*kept, settled);
    // Last, as it needs the site address: without one the run stops
    // here, every other index file written.
    gen_sitemap(postdir, catalogue, tag_order.names, settled);
    if (reused != nullptr) {
        reused->line_of_post = std::move(posts.line_of_post);
        settled.give_back(*reused);
    }
    dispose(memory, std::move(posts));
    dispose(memory, std::move(settled));
    dispose(memory, std::move(tags));
    dispose(memory, std::move(tag_order));
}

} // namespace

void prepare_process_for_runs()
{
    tune_the_allocator();
    // A write past a file-size limit then fails with EFBIG and is reported,
    // instead of the signal ending the run half way.
    std::signal(SIGXFSZ, SIG_IGN);
    remove_temporaries_on_signals();
}

void prepare_process_for_repeated_runs()
{
    tune_the_allocator();
#if defined(__GLIBC__)
    // What one run freed is kept for the next rather than given back: each
    // run would otherwise fault its memory in afresh, page by zeroed page,
    // which cost a server's update more than its work.
    constexpr int kept_free_memory = 1 << 30;
    ::mallopt(M_TRIM_THRESHOLD, kept_free_memory);
    // Except for large blocks, each mapped by itself and unmapped when freed.
    // A run's large vectors are made by whichever thread of the pool takes
    // the task, in that thread's arena, where they stay once freed; the next
    // run's land in other arenas, and each arena came to keep the most it
    // had ever held: the peak of a server at a million posts grew by about
    // 30 MB an edit (760 MB after its first update, 1,070 MB after ten). The
    // rendered lines and the per-post vectors of the run's own thread have
    // memory kept from run to run (kept_update), so what is faulted in
    // afresh is the rest. From 3 MB, so that a list's output buffer (up to
    // 2 MB) stays in the heap: from 1 MB each long list written mapped one.
    constexpr int own_mapping_from = 3 << 20;
    ::mallopt(M_MMAP_THRESHOLD, own_mapping_from);
#endif
    std::signal(SIGXFSZ, SIG_IGN);
}

void prepare_site()
{
    ensure_folder(postdir, true);
    ensure_folder(std::string(tag_dir), false);
    warn_of_unknown_config_elements(read_config(std::string(config_file_name)), std::string(config_file_name));
}

int run_reporting_stops(const std::string& name, const std::function<int()>& run)
{
    try {
        return run();
    } catch (const error_stop& e) {
        report_error_stop(e.path(), e.reason());
    } catch (const std::bad_alloc&) {
        report_error_stop(name, "out of memory");
    } catch (const std::exception& e) {
        report_error_stop(name, e.what());
    }
    return exit_error_stop;
}

namespace {

// The run of update_site, with the catalogue kept in `kept` when there is one.
update_outcome update_site_keeping(update_memory memory, kept_update* kept, work_pool* kept_pool)
{
    const update_lock lock = lock_site_for_update();
    // Those the last run left, should its process not have removed them.
    if (kept != nullptr)
        remove_swapped_out_files();
    begin_output_run();
    ensure_output_descriptors("update");
    update_outcome outcome;
    // Counted for the whole process: a process that goes on has counted earlier runs' too.
    const std::size_t failures_before = write_failure_count();
    outcome.start = std::clock();

    post_catalogue catalogue;
    std::optional<work_pool> own_pool;
    work_pool& pool = kept_pool != nullptr ? *kept_pool : own_pool.emplace(thread_count());
    kept_marks marks;
    // Where no folder's entries changed, the kept catalogue itself is this
    // run's: only the changed posts are read, and no second catalogue is built.
    std::vector<std::pair<std::size_t, string_list>> tags_before;
    bool read_in_place = false;
    // For this run only: the post ids it names are those of the catalogue kept now.
    std::optional<std::vector<std::size_t>> to_read = kept != nullptr ? std::exchange(kept->read_in_place, std::nullopt)
                                                                      : std::nullopt;
    // A post renamed over another leaves the tree as the kept catalogue
    // met it where its folder still lists the same entries in the same order.
    const std::set<std::string> listings = kept != nullptr ? std::exchange(kept->listings_to_compare, {})
                                                          : std::set<std::string>();
    if (to_read && !listings.empty() && !folders_list_as_scanned(postdir, kept->posts.catalogue(), listings))
        to_read.reset();
    if (to_read && kept->posts.lend(catalogue, marks)) {
        read_in_place = read_posts_in_place(catalogue, marks, *to_read, tags_before);
        if (!read_in_place) {
            kept->posts.give_back(std::move(catalogue), std::move(marks));
            catalogue = post_catalogue();
            marks = kept_marks();
        }
    }
    if (read_in_place) {
        // Every post it names was opened: none is left without its header.
    } else if (kept == nullptr) {
        reserve_for_posts(listed_post_count(post_folder_file_path(postdir, class_list_file_name)), catalogue);
        // The headers are read during the walk, each post opened once, instead of
        // by load_date_tag after the class index: what is read is the same.
        report_unopened_posts(scan_post_tree(postdir, catalogue, pool.threads()));
    } else if (std::vector<unopened_post> unopened;
               !listings.empty() && rescan_folders(postdir, listings, catalogue, kept->posts, marks, unopened)) {
        // Only the folders whose listings changed were read.
        report_unopened_posts(unopened);
    } else {
        if (kept->posts.size() == 0)
            give_back_free_memory();
        reserve_for_posts(kept->posts.size(), catalogue);
        report_unopened_posts(scan_post_tree(postdir, catalogue, kept->posts, marks, pool));
    }
    std::optional<list_skips> skips;
    plan_list_skips(catalogue, kept, marks, read_in_place ? &tags_before : nullptr, skips);
    bool lists_kept = false;
    if (catalogue.post_count() == 0) {
        report_warning(std::string(post_folder_name), "no posts found; the index files were left as they were");
    } else {
        write_index_files(catalogue, pool, memory, skips ? &*skips : nullptr, kept ? &kept->lists : nullptr,
                          kept ? &kept->line_room : nullptr, kept ? &kept->run_vectors : nullptr);
        lists_kept = kept != nullptr;
    }

    outcome.end = std::clock();
    outcome.status = write_failure_count() == failures_before ? 1 : exit_write_failure;
    if (kept != nullptr) {
        skips.reset(); // it views the kept catalogue, replaced now
        kept->posts.keep(std::move(catalogue), std::move(marks));
        // After a failure no list is taken as the version recorded.
        if (lists_kept && outcome.status == 1)
            kept->lists.catalogue_serial = kept->posts.serial();
        else
            kept->lists = kept_lists();
    } else {
        dispose(memory, std::move(catalogue));
    }
    return outcome;
}

} // namespace

update_outcome update_site(update_memory memory)
{
    return update_site_keeping(memory, nullptr, nullptr);
}

update_outcome update_site(kept_update& kept, work_pool& pool)
{
    try {
        return update_site_keeping(update_memory::freed, &kept, &pool);
    } catch (...) {
        // The pool is kept too: no task of this run may outlive it.
        try {
            pool.wait();
        } catch (...) {
            // The run is ending with a failure of its own already.
        }
        kept.forget_all();
        throw;
    }
}
