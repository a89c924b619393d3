// Whether the site root's index files lag behind its posts and config.xml,
// so that the server indexes a site at start that was never indexed or that
// changed while no server watched it.
#pragma once

#include <ctime>

// True for the site root in the working directory when one of the index
// files of _post/ or the site map is missing: a few status calls.
bool index_is_missing();

// True when a post is newer than the list of every post (each change of a
// post changes its update time there), or config.xml newer than every index
// file: a walk of the post tree, which stops at the first newer post.
bool index_lags_behind();

// True when a post was modified at `since` or later: the changes made while
// the start-up update ran and the watches were being set up.
bool posts_changed_since(const timespec& since);
