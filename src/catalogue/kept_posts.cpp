// The kept catalogue, found by path through a table of path hashes that is
// made once per run without a node per post.
#include "catalogue/kept_posts.hpp"

#include <atomic>
#include <functional>

void post_changes::add(const post_changes& more)
{
    everything = everything || more.everything;
    posts.insert(more.posts.begin(), more.posts.end());
    folders.insert(more.folders.begin(), more.folders.end());
}

std::uint64_t path_hash(std::string_view path)
{
    return std::hash<std::string_view>{}(path);
}

namespace {

std::atomic<std::uint64_t> keeps_made{0};

} // namespace

void kept_posts::keep(post_catalogue&& catalogue, kept_marks&& marks)
{
    serial_ = keeps_made.fetch_add(1, std::memory_order_relaxed) + 1;
    catalogue_ = std::move(catalogue);
    marks_ = std::move(marks);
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
    catalogue_ = post_catalogue();
    marks_ = kept_marks();
    usable_.clear();
    usable_count_ = 0;
    slots_.clear();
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
