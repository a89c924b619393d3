// The class post lists: one per main class, _post/<main class>/mdfiles.xml, and
// one per sub class, _post/<main class>/<sub class>/mdfiles.xml.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/list_skips.hpp"
#include "writers/post_list.hpp"

// Each main class's posts, in catalogue order: one task of `pool` per
// class, which the caller waits for. With `skips`, only the lists it says
// must be written are.
void output_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                         const settled_posts& posts, work_pool& pool, list_skips* skips = nullptr);

// Each sub class's posts, in catalogue order: one task of `pool` per sub
// class, which the caller waits for; `skips` as above.
void output_sub_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                             const settled_posts& posts, work_pool& pool, list_skips* skips = nullptr);

// Whether the class list at `path`, of `members` now, must be written by a
// run with `skips` (always without).
bool class_list_must_be_written(const std::string& path, std::span<const post_id> members, list_skips* skips);

