// The kept catalogue and what forgets parts of it.
#include "catalogue/kept_posts.hpp"

void post_changes::add(const post_changes& more)
{
    everything = everything || more.everything;
    posts.insert(more.posts.begin(), more.posts.end());
    folders.insert(more.folders.begin(), more.folders.end());
}

void kept_posts::keep(post_catalogue&& catalogue, const kept_marks& marks)
{
    const std::vector<bool>& trusted = marks.trusted;
    const std::vector<bool>& tags_cut = marks.tags_cut;
    by_path_.clear();
    catalogue_ = std::move(catalogue);
    by_path_.reserve(catalogue_.post_count());
    for (std::size_t p = 0; p < catalogue_.post_count(); ++p)
        if (p < trusted.size() && trusted[p])
            by_path_.emplace(catalogue_.md_files[p], kept_post{&catalogue_, p, p < tags_cut.size() && tags_cut[p]});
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
    for (const std::string& path : changes.posts)
        by_path_.erase(std::string_view(path));
    if (changes.folders.empty())
        return;
    for (auto it = by_path_.begin(); it != by_path_.end();) {
        bool below = false;
        for (const std::string& folder : changes.folders)
            below = below || is_below(it->first, folder);
        it = below ? by_path_.erase(it) : std::next(it);
    }
}

void kept_posts::forget_all()
{
    by_path_.clear();
    catalogue_ = post_catalogue();
}

const kept_post* kept_posts::find(std::string_view path) const
{
    const auto found = by_path_.find(path);
    return found == by_path_.end() ? nullptr : &found->second;
}
