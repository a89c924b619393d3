// The post list layout and the post item line, shared by every file that
// lists posts, and the rendered lines every list is copied from.
//
// The error rule of writers/: a file that cannot be written is reported and
// counted by io/output_file.hpp, and the writer goes on with the next (the
// calls that say so return false for it); nothing is thrown for it. Only
// the site map throws, error_stop, when the site address it needs is missing.
#pragma once

#include "catalogue/catalogue.hpp"
#include "io/work_pool.hpp"
#include "writers/ordering.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Appends the item line of `post` (ending in a line feed), every value escaped.
void append_post_item_line(std::string& out, const post_catalogue& catalogue, post_id post);

// Where a run's item lines lie: a few large chunks of their own, handed out
// in slices, which a process that runs update after update gives to each
// run in turn. Made by the rendering threads in their allocator's arenas,
// the blocks came back freed to whichever arena each thread had, and a
// server's memory grew run after run as the arenas each kept the most they
// had ever held; a chunk is mapped by itself and stays one for all runs.
class line_storage {
public:
    line_storage();
    ~line_storage();
    line_storage(const line_storage&) = delete;
    line_storage& operator=(const line_storage&) = delete;

    // `size` bytes that stay until clear, or null when a slice that long is
    // not worth a chunk. Safe to call from many threads at once.
    char* take(std::size_t size);
    // Every slice handed out is free again; the chunks stay for the next run.
    void clear();

private:
    struct chunk;
    std::mutex mutex_;
    std::vector<chunk> chunks_;
    std::size_t current_ = 0; // the chunk slices are taken from
};

// Every post's item line, rendered once per run and copied whole into each
// list that names the post (a post stands in about nine). The lines are
// rendered in blocks of posts, a block per task, and each block's lines are
// copied into a slice of `storage` (or into a block of their own, when too
// long for one).
struct rendered_posts {
    std::vector<std::string> blocks;            // the blocks storage has no room for
    std::vector<std::string_view> line_of_post; // by post_id, into the slices or the blocks
    // Given by the caller to be used again (cleared first); made where not given.
    std::shared_ptr<line_storage> storage;
};

// Hands the rendering of `posts` to tasks of `pool`; the lines are there
// once the caller has waited for the pool.
void start_rendering(const post_catalogue& catalogue, work_pool& pool, rendered_posts& posts);
rendered_posts render_posts(const post_catalogue& catalogue);

class list_skips;

// Writes postdir + file_name as the list of every post, in `order`; the
// version it leaves goes to `skips` when given (writers/list_skips.hpp).
bool output_all_md_xml(const std::string& postdir, std::string_view file_name, const rendered_posts& posts,
                       const post_order& order, list_skips* skips = nullptr);

// The count a post list written here names in its head (<num>), read from
// the file at `path`; 0 when there is none or it cannot be read as one.
std::size_t listed_post_count(const std::string& path);

// A post's place in the catalogue order: the order of the last ordering,
// which every list written after it follows.
enum class catalogue_position : std::uint32_t {};

// Sorts `positions`, each below `count`, in ascending order.
void sort_by_digits(std::vector<catalogue_position>& positions, std::size_t count);

// The per-post vectors of a run's rendered and settled posts, which a
// process that runs update after update hands to its next run: filled again
// in memory already faulted in instead of fresh mappings, whose faults
// came one after another on the run's own thread.
struct per_post_vectors {
    std::vector<std::string_view> line_of_post;
    std::vector<std::string_view> line_at;
    std::vector<catalogue_position> position_of_post;
};

// The rendered posts once the catalogue order is settled. Only a settled
// catalogue can be given to the writers that come after the orderings.
class settled_posts {
public:
    settled_posts(const rendered_posts& posts, post_order catalogue_order);
    // The same in the vectors `reused` holds, which it takes.
    settled_posts(const rendered_posts& posts, post_order catalogue_order, per_post_vectors& reused);
    // Hands its vectors to `into`, for the next run; nothing is to be read from it after.
    void give_back(per_post_vectors& into);

    const post_order& order() const { return order_; }
    std::size_t post_count() const { return order_.posts.size(); }
    // The posts in catalogue order, ascending.
    std::vector<catalogue_position> positions_of(std::span<const post_id> posts) const;
    post_id post_at_position(catalogue_position position) const
    {
        return order_.posts[static_cast<std::size_t>(position)];
    }
    catalogue_position position_of(post_id post) const { return position_of_post_[index_of(post)]; }
    // The item lines by catalogue position.
    const std::string_view* lines() const { return line_at_.data(); }

private:
    // positions_of for a list naming many posts; false when it names a post twice.
    bool ordered_by_bitmap(std::span<const post_id> posts, std::vector<catalogue_position>& positions) const;
    void place_lines(const rendered_posts& posts);

    post_order order_;
    std::vector<catalogue_position> position_of_post_; // by post_id
    std::vector<std::string_view> line_at_;            // by catalogue position
};

// Writes `path` as a post list of the posts at `positions`, in that order;
// the version it leaves goes to `skips` when given. Returns false when the
// file could not be written (already reported).
bool write_post_list(const std::string& path, std::span<const catalogue_position> positions,
                     const settled_posts& posts, list_skips* skips = nullptr);

