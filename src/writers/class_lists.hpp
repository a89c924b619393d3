// The class post lists: one per main class, _post/<main class>/mdfiles.xml, and
// one per sub class, _post/<main class>/<sub class>/mdfiles.xml.
#pragma once

#include "catalogue/catalogue.hpp"
#include "writers/post_list.hpp"

// Each main class's posts, in catalogue order: one task of `pool` per
// class, which the caller waits for.
void output_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                         const settled_posts& posts, work_pool& pool);

// Each sub class's posts, in catalogue order: one task of `pool` per sub
// class, which the caller waits for.
void output_sub_class_md_xml(const std::string& postdir, const post_catalogue& catalogue,
                             const settled_posts& posts, work_pool& pool);

