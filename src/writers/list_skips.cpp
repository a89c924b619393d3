// Which lists a kept run leaves unwritten, from what changed among the posts
// and what the last run recorded of each list file.
#include "writers/list_skips.hpp"

#include "catalogue/site_layout.hpp"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace {

// File systems set status times from a clock that ticks every few
// milliseconds, so a file changed again within the tick of a write looks
// like the version written. A version this fresh when recorded is not
// trusted: the next run compares the file again.
constexpr std::int64_t fresh_version_ns = 100'000'000;

std::int64_t nanoseconds_of(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool is_settled(const file_version& version)
{
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    return nanoseconds_of(now) - nanoseconds_of(version.changed) > fresh_version_ns;
}

// Positions in the last run's order, in this run's order, with the post each belongs to.
using placed_posts = std::vector<std::pair<catalogue_position, post_id>>;

// The posts to take out of `group` so that the rest rise: those below the
// greatest before them, or those above the least after them, whichever are
// fewer. A tie group that turned by a few places loses about that many.
std::vector<post_id> posts_out_of_order(const placed_posts& group)
{
    std::vector<post_id> forward;
    catalogue_position greatest = group.front().first;
    for (const auto& [position, post] : group) {
        if (position < greatest)
            forward.push_back(post);
        else
            greatest = position;
    }
    if (forward.empty())
        return forward;
    std::vector<post_id> backward;
    catalogue_position least = group.back().first;
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
        if (it->first > least)
            backward.push_back(it->second);
        else
            least = it->first;
    }
    return backward.size() < forward.size() ? backward : forward;
}

} // namespace

void kept_lists::forget(const post_changes& changes)
{
    if (changes.everything || changes.index_files_unseen) {
        long_lists.clear();
        return;
    }
    const auto below_a_folder = [&changes](const std::string& path) {
        return std::any_of(changes.folders.begin(), changes.folders.end(), [&path](const std::string& folder) {
            return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
        });
    };
    for (auto it = long_lists.begin(); it != long_lists.end();) {
        if (changes.index_files.count(it->first) != 0 || below_a_folder(it->first))
            it = long_lists.erase(it);
        else
            ++it;
    }
}

list_skips::list_skips(const std::string& postdir, const kept_run& from, const post_catalogue& catalogue)
{
    const std::size_t count = catalogue.post_count();
    if (from.kept_ids.size() != count || from.lists.positions.size() != from.last.post_count() ||
        std::any_of(from.kept_ids.begin(), from.kept_ids.end(), [&from](std::uint32_t id) { return id > from.last.post_count(); }))
        return;
    planned_ = true;
    kept_ids_ = from.kept_ids;
    last_positions_ = &from.lists.positions;
    last_versions_ = &from.lists.versions;
    last_long_lists_ = &from.lists.long_lists;
    changed_.assign(count, false);
    for (std::size_t p = 0; p < count; ++p)
        if (from.kept_ids[p] == 0)
            mark_changed(post_at(p));
    note_lost_members(postdir, from);
    // The same posts met in the same order give the same orders, and so the
    // same lists: no post then moves either.
    any_change_ = any_change_ || !lost_member_lists_.empty() || count != from.last.post_count();
    for (std::size_t p = 0; p < count && !any_change_; ++p)
        any_change_ = from.kept_ids[p] != p + 1;
}

void list_skips::mark_changed(post_id post)
{
    if (changed_[index_of(post)])
        return;
    changed_[index_of(post)] = true;
    changed_posts_.push_back(post);
    any_change_ = true;
}

// The kept posts' positions in the last run's order, read in this run's,
// rise but where ties turned: equal update times stand together in both
// orders, in the same order of times, so each group of them is looked at
// alone and the posts out of order are counted as changed.
void list_skips::mark_moved(const post_catalogue& catalogue, const settled_posts& posts)
{
    if (!planned_ || !any_change_)
        return;
    const std::vector<catalogue_position>& last_positions = *last_positions_;
    // Whether the kept posts not counted as changed stand in the last run's order.
    const auto kept_ones_rise = [&] {
        std::optional<catalogue_position> last;
        for (std::size_t c = 0; c < posts.post_count(); ++c) {
            const post_id post = posts.post_at_position(static_cast<catalogue_position>(c));
            const std::uint32_t kept = kept_ids_[index_of(post)];
            if (kept == 0 || changed_[index_of(post)])
                continue;
            const catalogue_position position = last_positions[kept - 1];
            if (last && position <= *last)
                return false;
            last = position;
        }
        return true;
    };
    if (!kept_ones_rise()) {
        placed_posts group;
        const std::string* group_key = nullptr;
        const auto settle_group = [&] {
            if (group.size() > 1)
                for (const post_id post : posts_out_of_order(group))
                    mark_changed(post);
            group.clear();
        };
        for (std::size_t c = 0; c < posts.post_count(); ++c) {
            const post_id post = posts.post_at_position(static_cast<catalogue_position>(c));
            const std::uint32_t kept = kept_ids_[index_of(post)];
            if (kept == 0)
                continue;
            const std::string& key = catalogue.md_updates[index_of(post)];
            if (group_key != nullptr && *group_key != key)
                settle_group();
            group_key = &key;
            group.emplace_back(last_positions[kept - 1], post);
        }
        settle_group();
        // Should the rest still not rise, every post counts as changed.
        if (!kept_ones_rise())
            for (std::size_t p = 0; p < changed_.size(); ++p)
                mark_changed(post_at(p));
    }
    std::sort(changed_posts_.begin(), changed_posts_.end());
}

// The lists the last run's posts that were not kept stood in: their
// classes' and their tags' lists.
void list_skips::note_lost_members(const std::string& postdir, const kept_run& from)
{
    const post_catalogue& last = from.last;
    std::vector<bool> kept(last.post_count(), false);
    for (const std::uint32_t id : from.kept_ids)
        if (id != 0 && id <= kept.size())
            kept[id - 1] = true;
    const auto any_lost = [&kept](const post_ids& members) {
        return std::any_of(members.begin(), members.end(), [&kept](post_id post) { return !kept[index_of(post)]; });
    };
    if (from.tags_before != nullptr) {
        for (const auto& [post, tags] : *from.tags_before)
            for (const std::string& tag : tags)
                lost_member_lists_.insert(tag_list_path(postdir, tag));
    } else {
        for (std::size_t p = 0; p < last.post_count(); ++p) {
            if (kept[p])
                continue;
            for (const std::string& tag : last.md_tags[p])
                lost_member_lists_.insert(tag_list_path(postdir, tag));
        }
    }
    for (std::size_t c = 0; c < last.main_classes.size() && c < last.class_posts.size(); ++c) {
        if (any_lost(last.class_posts[c]))
            lost_member_lists_.insert(class_list_path(postdir, last.main_classes[c]));
        for (std::size_t s = 0; s < last.sub_classes[c].size(); ++s)
            if (any_lost(last.sub_class_posts[c][s]))
                lost_member_lists_.insert(class_list_path(postdir, last.main_classes[c] + "/" + last.sub_classes[c][s]));
    }
}

bool list_skips::any_changed(std::span<const post_id> members) const
{
    if (!planned_)
        return true;
    if (changed_posts_.empty())
        return false;
    return std::any_of(members.begin(), members.end(), [this](post_id post) { return changed_[index_of(post)]; });
}

bool list_skips::must_write(const std::string& path, bool changed)
{
    if (!planned_ || changed)
        return true;
    const auto found = last_versions_->find(path);
    if (found == last_versions_->end() || version_now(path) != found->second)
        return true;
    std::lock_guard lock(mutex_);
    recorded_.emplace_back(path, found->second);
    return false;
}

// version_at, the folder looked up once for all the lists in it.
std::optional<file_version> list_skips::version_now(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return version_at(path);
    if (!looked_in_fd_ || path.compare(0, slash, looked_in_) != 0 || looked_in_.size() != slash) {
        looked_in_.assign(path, 0, slash);
        looked_in_fd_.reset(::open(looked_in_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!looked_in_fd_)
            return std::nullopt;
    }
    struct stat info;
    if (::fstatat(looked_in_fd_.get(), path.c_str() + slash + 1, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::nullopt;
    return version_of(info);
}

void list_skips::written(const std::string& path, const std::optional<file_version>& version)
{
    std::lock_guard lock(mutex_);
    recorded_.emplace_back(path, version && is_settled(*version) ? version : std::nullopt);
}

last_long_list list_skips::last_version_of(const std::string& path) const
{
    if (!planned_ || last_long_lists_ == nullptr)
        return {};
    const auto found = last_long_lists_->find(path);
    if (found == last_long_lists_->end())
        return {};
    return last_long_list{&found->second, kept_ids_};
}

void list_skips::long_list_written(const std::string& path, kept_long_list&& list)
{
    std::lock_guard lock(mutex_);
    long_lists_written_.insert_or_assign(path, std::move(list));
}

void list_skips::keep(kept_lists& into, const settled_posts& posts)
{
    into.versions.clear();
    std::lock_guard lock(mutex_);
    // Only what this run wrote: a list left as it was keeps no copy plan
    // (it is compared, or written whole, the next time it changes).
    into.long_lists = std::move(long_lists_written_);
    long_lists_written_.clear();
    // A list of unknown version leaves none, and so do two lists of one path
    // (which no site should give): the next run writes them.
    std::unordered_set<std::string> left_out;
    for (auto& [path, version] : recorded_) {
        if (left_out.count(path) != 0)
            continue;
        if (!version || !into.versions.emplace(path, *version).second) {
            into.versions.erase(path);
            left_out.insert(path);
        }
    }
    recorded_.clear();
    into.positions.resize(posts.post_count());
    for (std::size_t p = 0; p < posts.post_count(); ++p)
        into.positions[p] = posts.position_of(post_at(p));
    into.catalogue_serial = 0;
}
