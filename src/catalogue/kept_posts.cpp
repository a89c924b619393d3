// The kept catalogue, found by path through a table of path hashes that is
// made once per run without a node per post.
#include "catalogue/kept_posts.hpp"

#include <atomic>
#include <functional>
#include <utility>

void post_changes::add(const post_changes& more)
{
    everything = everything || more.everything;
    posts.insert(more.posts.begin(), more.posts.end());
    folders.insert(more.folders.begin(), more.folders.end());
    index_files.insert(more.index_files.begin(), more.index_files.end());
    index_files_unseen = index_files_unseen || more.index_files_unseen;
    entries_changed = entries_changed || more.entries_changed;
    entry_folders.insert(more.entry_folders.begin(), more.entry_folders.end());
}

std::uint64_t path_hash(std::string_view path)
{
    return std::hash<std::string_view>{}(path);
}

namespace {

std::atomic<std::uint64_t> keeps_made{0};

} // namespace

namespace {

// Whether post `p` of a new scan stands where the kept catalogue had it, by
// the same path: taken from it, or read again by that path.
bool stands_where_it_stood(const post_catalogue& last, const post_catalogue& now, const kept_marks& marks,
                           std::size_t p)
{
    return marks.kept_ids[p] == p + 1 || (p < last.post_count() && last.md_files[p] == now.md_files[p]);
}

} // namespace

// An edit leaves every post where it stood: then the table of path hashes
// still points at the right posts, and only the posts whose trust changed
// need a look. Made afresh at a million posts it takes a tenth of a second
// of scattered writes.
bool kept_posts::keep_in_place(post_catalogue& catalogue, kept_marks& marks)
{
    const std::size_t posts = catalogue.post_count();
    if (slots_.empty() || posts != catalogue_.post_count() || marks.kept_ids.size() != posts ||
        marks.trusted.size() != posts || marks_.trusted.size() != posts || slots_.size() < 2 * posts)
        return false;
    for (std::size_t p = 0; p < posts; ++p)
        if (!stands_where_it_stood(catalogue_, catalogue, marks, p))
            return false;
    std::size_t usable = 0;
    for (std::size_t p = 0; p < posts; ++p) {
        if (marks.trusted[p] && !marks_.trusted[p] && !place(marks.path_hashes[p], p))
            return false;
        usable_[p] = marks.trusted[p];
        usable += marks.trusted[p] ? 1 : 0;
    }
    usable_count_ = usable;
    return true;
}

// Puts post `p` in the first free slot from its hash on, unless it holds
// one already (trusted once, then not, then again); false where the table
// has none left (it is then made afresh).
bool kept_posts::place(std::uint64_t hash, std::size_t p)
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask, tried = 0; tried < slots_.size(); slot = (slot + 1) & mask, ++tried) {
        if (slots_[slot] == p + 1)
            return true;
        if (slots_[slot] == 0) {
            slots_[slot] = static_cast<std::uint32_t>(p + 1);
            return true;
        }
    }
    return false;
}

bool kept_posts::lend(post_catalogue& catalogue, kept_marks& marks)
{
    if (serial_ == 0 || lent_)
        return false;
    catalogue = std::move(catalogue_);
    marks = std::move(marks_);
    catalogue_ = post_catalogue();
    marks_ = kept_marks();
    lent_ = true;
    return true;
}

void kept_posts::give_back(post_catalogue&& catalogue, kept_marks&& marks)
{
    catalogue_ = std::move(catalogue);
    marks_ = std::move(marks);
    lent_ = false;
}

// A lent catalogue comes back with every post where it stood: only the
// posts whose trust changed need a look in the table.
bool kept_posts::keep_lent(post_catalogue& catalogue, kept_marks& marks)
{
    const std::size_t posts = catalogue.post_count();
    if (slots_.empty() || usable_.size() != posts || marks.trusted.size() != posts ||
        marks.path_hashes.size() != posts || slots_.size() < 2 * posts)
        return false;
    std::size_t usable = 0;
    for (std::size_t p = 0; p < posts; ++p) {
        if (marks.trusted[p] && !place(marks.path_hashes[p], p))
            return false;
        usable_[p] = marks.trusted[p];
        usable += marks.trusted[p] ? 1 : 0;
    }
    usable_count_ = usable;
    return true;
}

void kept_posts::keep(post_catalogue&& catalogue, kept_marks&& marks)
{
    serial_ = keeps_made.fetch_add(1, std::memory_order_relaxed) + 1;
    if (std::exchange(lent_, false) && keep_lent(catalogue, marks)) {
        catalogue_ = std::move(catalogue);
        marks_ = std::move(marks);
        return;
    }
    // A post that was trusted and is no longer keeps its slot: find checks
    // usable_, which now says no.
    const bool in_place = keep_in_place(catalogue, marks);
    catalogue_ = std::move(catalogue);
    marks_ = std::move(marks);
    if (in_place)
        return;
    const std::size_t posts = catalogue_.post_count();
    usable_.assign(posts, false);
    usable_count_ = 0;
    std::size_t capacity = 16;
    while (capacity < 2 * posts)
        capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t p = 0; p < posts && p < marks_.trusted.size(); ++p) {
        if (!marks_.trusted[p])
            continue;
        for (std::size_t slot = marks_.path_hashes[p] & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            if (slots_[slot] == 0) {
                slots_[slot] = static_cast<std::uint32_t>(p + 1);
                break;
            }
        }
        usable_[p] = true;
        ++usable_count_;
    }
}

namespace {

bool is_below(std::string_view path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

void kept_posts::forget(const post_changes& changes)
{
    if (changes.everything) {
        forget_all();
        return;
    }
    const auto drop = [this](std::size_t p) {
        if (usable_[p]) {
            usable_[p] = false;
            --usable_count_;
        }
    };
    for (const std::string& path : changes.posts)
        if (const std::optional<std::size_t> p = find(path, path_hash(path)))
            drop(*p);
    if (changes.folders.empty())
        return;
    for (std::size_t p = 0; p < usable_.size(); ++p)
        for (const std::string& folder : changes.folders)
            if (usable_[p] && is_below(catalogue_.md_files[p], folder))
                drop(p);
}

void kept_posts::forget_all()
{
    serial_ = 0;
    lent_ = false;
    catalogue_ = post_catalogue();
    marks_ = kept_marks();
    usable_.clear();
    usable_count_ = 0;
    slots_.clear();
}

std::optional<std::size_t> kept_posts::find_any(std::string_view path) const
{
    if (slots_.empty() || lent_)
        return std::nullopt;
    const std::uint64_t hash = path_hash(path);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t p = slots_[slot] - 1;
        if (marks_.path_hashes[p] == hash && catalogue_.md_files[p] == path)
            return p;
    }
    return std::nullopt;
}

std::optional<std::size_t> kept_posts::find(std::string_view path, std::uint64_t hash) const
{
    if (slots_.empty())
        return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t p = slots_[slot] - 1;
        if (marks_.path_hashes[p] == hash && catalogue_.md_files[p] == path)
            return usable_[p] ? std::optional<std::size_t>(p) : std::nullopt;
    }
    return std::nullopt;
}

void kept_posts::take(std::size_t p, std::string& title, std::string& update, std::string& date, string_list& tags)
{
    title = std::move(catalogue_.md_titles[p]);
    update = std::move(catalogue_.md_updates[p]);
    date = std::move(catalogue_.md_dates[p]);
    tags = std::move(catalogue_.md_tags[p]);
}
