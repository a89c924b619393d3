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
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Appends the item line of `post` (ending in a line feed), every value escaped.
void append_post_item_line(std::string& out, const post_catalogue& catalogue, post_id post);

// Every post's item line, rendered once per run and copied whole into each
// list that names the post (a post stands in about nine). The lines are
// rendered in blocks of posts, a block per task.
struct rendered_posts {
    std::vector<std::string> blocks;
    std::vector<std::string_view> line_of_post; // by post_id, into the blocks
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

// The rendered posts once the catalogue order is settled. Only a settled
// catalogue can be given to the writers that come after the orderings.
class settled_posts {
public:
    settled_posts(const rendered_posts& posts, post_order catalogue_order);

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

    post_order order_;
    std::vector<catalogue_position> position_of_post_; // by post_id
    std::vector<std::string_view> line_at_;            // by catalogue position
};

// Writes `path` as a post list of the posts at `positions`, in that order;
// the version it leaves goes to `skips` when given. Returns false when the
// file could not be written (already reported).
bool write_post_list(const std::string& path, std::span<const catalogue_position> positions,
                     const settled_posts& posts, list_skips* skips = nullptr);

