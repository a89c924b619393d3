// Writes _post/tag.xml and one post list per tag in _post/_tag/. Tags are
// numbered in one pass with a hash map, so a site with many distinct tags
// costs no more than one with few, and their posts indexed by number; each
// list is then put in catalogue order on its own, on any thread.
#include "writers/tag_index.hpp"

#include "catalogue/site_layout.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "writers/post_list.hpp"
#include "writers/text_numbers.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace {

// A name holding "/" would reach into another folder, and one holding NUL
// cannot be passed to the file system at all: such a tag keeps its entry in
// the tag index but gets no list file.
bool names_a_single_file(const std::string& tag)
{
    return tag.find('/') == std::string::npos && tag.find('\0') == std::string::npos;
}

// The tags of one slice of the posts, numbered in the order the slice
// first uses them, then given their numbers across all slices.
struct slice_tags {
    text_numbers numbered;                // slice number -> tag
    std::vector<std::uint32_t> numbers;   // the tags of the slice's posts, by slice number
    std::vector<std::uint32_t> global;    // slice number -> number
    std::size_t first_number_at = 0;      // where the slice's posts' tags start in numbered_tags::numbers
};

void number_slice(const string_lists& md_tags, std::size_t first, std::size_t last, slice_tags& slice)
{
    std::size_t total = 0;
    for (std::size_t p = first; p < last; ++p)
        total += md_tags[p].size();
    slice.numbers.reserve(total);
    for (std::size_t p = first; p < last; ++p) {
        for (const std::string& tag : md_tags[p])
            slice.numbers.push_back(slice.numbered.number(tag).first);
    }
    slice.numbered.release_slots();
}

// In walk order each slice's new tags come in the order the slice first
// uses them, so numbering the slices' tags slice by slice numbers all
// tags in order of first use.
void number_across_slices(std::vector<slice_tags>& slices, numbered_tags& tags)
{
    text_numbers numbered;
    std::size_t at = 0;
    for (slice_tags& slice : slices) {
        const text_numbers& own = slice.numbered;
        slice.global.resize(own.size());
        for (std::uint32_t k = 0; k < own.size(); ++k) {
            const auto [number, is_new] = numbered.number(own.text(k), own.hash(k));
            if (is_new)
                tags.names.emplace_back(own.text(k));
            slice.global[k] = number;
        }
        slice.first_number_at = at;
        at += slice.numbers.size();
    }
    tags.numbers.resize(at);
}

void renumber_slice(const string_lists& md_tags, std::size_t first, std::size_t last, const slice_tags& slice,
                    numbered_tags& tags)
{
    std::size_t at = slice.first_number_at;
    for (std::size_t p = first; p < last; ++p) {
        tags.starts[p] = static_cast<std::uint32_t>(at);
        at += md_tags[p].size();
    }
    std::uint32_t* numbers = tags.numbers.data() + slice.first_number_at;
    for (std::size_t i = 0; i < slice.numbers.size(); ++i)
        numbers[i] = slice.global[slice.numbers[i]];
}

// Every tag's posts in walk order, counted first, then filled in place.
// Each range of the tag numbers is counted and filled by a task of its own
// from a pass over all posts' tags, so no two tasks write one place; as
// each pass reads every post, a few ranges are enough.
void index_posts_by_tag(numbered_tags& tags, const slicing& cut)
{
    constexpr std::size_t most_ranges = 4;
    const std::size_t ranges = std::min(cut.slices(), most_ranges);
    const std::size_t tag_count = tags.names.size();
    const std::size_t post_count = tags.starts.size() - 1;
    tags.post_starts.assign(tag_count + 1, 0);
    cut.for_each_slice(tag_count, ranges, [&tags](std::size_t, std::size_t low, std::size_t high) {
        for (const std::uint32_t number : tags.numbers) {
            if (number >= low && number < high)
                ++tags.post_starts[number + 1];
        }
    });
    for (std::size_t k = 1; k <= tag_count; ++k)
        tags.post_starts[k] += tags.post_starts[k - 1];
    tags.posts.resize(tags.numbers.size());
    cut.for_each_slice(tag_count, ranges, [&tags, post_count](std::size_t, std::size_t low, std::size_t high) {
        std::vector<std::uint32_t> next(tags.post_starts.begin() + static_cast<std::ptrdiff_t>(low),
                                        tags.post_starts.begin() + static_cast<std::ptrdiff_t>(high));
        for (std::size_t p = 0; p < post_count; ++p) {
            for (std::uint32_t t = tags.starts[p]; t < tags.starts[p + 1]; ++t) {
                const std::uint32_t number = tags.numbers[t];
                if (number >= low && number < high)
                    tags.posts[next[number - low]++] = post_at(p);
            }
        }
    });
}

} // namespace

numbered_tags number_tags(const post_catalogue& catalogue, work_pool& pool, std::size_t shared_from)
{
    const string_lists& md_tags = catalogue.md_tags;
    const std::size_t post_count = md_tags.size();
    const slicing cut(pool, post_count, shared_from);
    std::vector<slice_tags> slices(cut.slices());
    cut.for_each_slice(post_count, slices.size(), [&](std::size_t s, std::size_t first, std::size_t last) {
        number_slice(md_tags, first, last, slices[s]);
    });
    numbered_tags tags;
    number_across_slices(slices, tags);
    tags.starts.resize(post_count + 1);
    tags.starts[post_count] = static_cast<std::uint32_t>(tags.numbers.size());
    cut.for_each_slice(post_count, slices.size(), [&](std::size_t s, std::size_t first, std::size_t last) {
        renumber_slice(md_tags, first, last, slices[s], tags);
        slices[s] = slice_tags(); // its table goes on the thread that made it
    });
    index_posts_by_tag(tags, cut);
    return tags;
}

namespace {

void write_tag_index(const std::string& path, const ordered_tags& order, const numbered_tags& tags)
{
    output_file file;
    if (!open_output(file, path))
        return;
    write_output(file, xml_prolog(xml_declaration::index_file));
    write_output(file, "<data>\n");
    std::string line;
    for (std::size_t k = 0; k < order.numbers.size(); ++k) {
        const std::uint32_t number = order.numbers[k];
        line = "\t<item number=\"";
        line += std::to_string(tags.post_starts[number + 1] - tags.post_starts[number]);
        line += "\" >";
        xml_escape(order.names[k], line);
        line += "</item>\n";
        write_output(file, line);
    }
    write_output(file, "</data>");
    commit_output(file);
}

// Tags are named one line each up to this many; the rest are counted, so a
// header of a hundred thousand such tags does not flood standard error.
constexpr std::size_t most_tags_told = 20;

// A tag that gets no list file is told once, with a post that carries it,
// so the writer of the post can find it.
void warn_of_tag_without_list(const std::string& tag, post_id post, const post_catalogue& catalogue)
{
    const char* reason = tag.find('\0') != std::string::npos ? "a NUL byte" : "\"/\"";
    report_warning(catalogue.md_files[index_of(post)],
                   "the tag " + quoted_name(tag) + " gets no list file, since it holds " + reason);
}

void warn_of_tags_without_list(const std::string& postdir, const ordered_tags& order,
                               const post_catalogue& catalogue, const settled_posts& posts)
{
    std::size_t without_list = 0;
    for (std::size_t k = 0; k < order.names.size(); ++k) {
        if (!names_a_single_file(order.names[k]) && ++without_list <= most_tags_told)
            warn_of_tag_without_list(order.names[k], posts.post_at_position(order.first_positions[k]), catalogue);
    }
    if (without_list > most_tags_told)
        report_warning(postdir + std::string(tag_folder_name), std::to_string(without_list - most_tags_told) +
                                             " more tags get no list file, since they hold \"/\" or a NUL byte");
}

// What the list tasks share; the tag index is written by whichever of them ends last.
struct tag_run {
    tag_run(const std::string& post_folder, const post_catalogue& all_posts, const numbered_tags& numbered,
            const ordered_tags& in_order, const settled_posts& settled)
        : postdir(post_folder), catalogue(all_posts), tags(numbered), order(in_order), posts(settled)
    {
    }

    const std::string& postdir;
    const post_catalogue& catalogue;
    const numbered_tags& tags;
    const ordered_tags& order;
    const settled_posts& posts;
    list_skips* skips = nullptr;
    std::atomic<std::size_t> tasks_left{0};

    void write_lists(std::span<const std::uint32_t> numbers) const
    {
        for (const std::uint32_t k : numbers)
            write_post_list(tag_list_path(postdir, tags.names[k]), posts.positions_of(tags.posts_of(k)), posts, skips);
    }

    // Whether the one ending now (a list task, or the queuing of them all) is the last.
    bool last_to_end() { return tasks_left.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    void write_index() const
    {
        write_tag_index(post_folder_file_path(postdir, tag_index_file_name), order, tags);
        warn_of_tags_without_list(postdir, order, catalogue, posts);
    }
};

// Some tags' lists, written by one task, and the posts they name.
struct tag_task {
    std::vector<std::uint32_t> numbers;
    std::size_t posts = 0;
};

// The tags whose lists are to be written, those whose name can name a file:
// with `skips`, those whose posts changed, and apart those whose posts did
// not, to be written only where their file is not the version recorded.
struct tags_to_write {
    std::vector<std::uint32_t> changed;
    std::vector<std::uint32_t> unchanged;
};

tags_to_write choose_tags(const std::string& postdir, const numbered_tags& tags, list_skips* skips)
{
    std::vector<bool> changed;
    if (skips != nullptr) {
        changed.assign(tags.names.size(), false);
        for (const post_id post : skips->changed_posts())
            for (std::uint32_t t = tags.starts[index_of(post)]; t < tags.starts[index_of(post) + 1]; ++t)
                changed[tags.numbers[t]] = true;
    }
    tags_to_write chosen;
    chosen.changed.reserve(skips == nullptr ? tags.names.size() : skips->changed_posts().size());
    for (std::uint32_t k = 0; k < tags.names.size(); ++k) {
        if (!names_a_single_file(tags.names[k]))
            continue;
        if (skips == nullptr || changed[k] || skips->lost_a_member(tag_list_path(postdir, tags.names[k])))
            chosen.changed.push_back(k);
        else
            chosen.unchanged.push_back(k);
    }
    return chosen;
}

// The tag numbers, the tags with most posts first, cut into tasks of about
// the same work.
std::vector<tag_task> tag_tasks(const numbered_tags& tags, std::vector<std::uint32_t> numbers)
{
    const auto size_of = [&tags](std::uint32_t k) { return tags.post_starts[k + 1] - tags.post_starts[k]; };
    std::stable_sort(numbers.begin(), numbers.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return size_of(a) > size_of(b); });
    // Most tags list only a few posts; a task takes several, up to these.
    constexpr std::size_t most_tags_per_task = 16;
    constexpr std::size_t posts_per_task = 4096;
    std::vector<tag_task> tasks;
    for (const std::uint32_t k : numbers) {
        if (tasks.empty() || tasks.back().posts >= posts_per_task || tasks.back().numbers.size() == most_tags_per_task)
            tasks.emplace_back();
        tasks.back().numbers.push_back(k);
        tasks.back().posts += size_of(k);
    }
    return tasks;
}

} // namespace

ordered_tags order_tags(const numbered_tags& tags, const settled_posts& posts)
{
    const std::size_t count = tags.names.size();
    ordered_tags order;
    order.numbers.reserve(count);
    order.first_positions.reserve(count);
    std::vector<bool> seen(count);
    // Posts in catalogue order until every tag has been met: the common tags
    // are met among the first posts, so this seldom reads far.
    for (std::size_t c = 0; c < posts.post_count() && order.numbers.size() < count; ++c) {
        const auto position = static_cast<catalogue_position>(c);
        const std::size_t post = index_of(posts.post_at_position(position));
        for (std::uint32_t t = tags.starts[post]; t < tags.starts[post + 1]; ++t) {
            const std::uint32_t k = tags.numbers[t];
            if (seen[k])
                continue;
            seen[k] = true;
            order.numbers.push_back(k);
            order.first_positions.push_back(position);
        }
    }
    order.names.reserve(count);
    for (const std::uint32_t k : order.numbers)
        order.names.push_back(tags.names[k]);
    return order;
}

void output_tag_xml(const std::string& postdir, const post_catalogue& catalogue, const numbered_tags& tags,
                    const ordered_tags& order, const settled_posts& posts, work_pool& pool, list_skips* skips)
{
    auto run = std::make_shared<tag_run>(postdir, catalogue, tags, order, posts);
    run->skips = skips;
    // Held here until every task is queued, so that tag.xml is written once every list is.
    run->tasks_left = 1;
    const auto queue = [&](std::vector<std::uint32_t> numbers) {
        for (tag_task& task : tag_tasks(tags, std::move(numbers))) {
            run->tasks_left.fetch_add(1, std::memory_order_relaxed);
            pool.submit([run, numbers = std::move(task.numbers)] {
                run->write_lists(numbers);
                if (run->last_to_end())
                    run->write_index();
            }, task.posts);
        }
    };
    tags_to_write chosen = choose_tags(postdir, tags, skips);
    queue(std::move(chosen.changed));
    // The files of the others are looked at while those lists are written.
    if (!chosen.unchanged.empty()) {
        std::vector<std::uint32_t> changed_on_disk;
        for (const std::uint32_t k : chosen.unchanged)
            if (skips->must_write(tag_list_path(postdir, tags.names[k]), false))
                changed_on_disk.push_back(k);
        queue(std::move(changed_on_disk));
    }
    if (run->last_to_end())
        pool.submit([run] { run->write_index(); });
}
