// The post tree scan: one walk of the post folder fills the catalogue.
#pragma once

#include "catalogue/catalogue.hpp"
#include "catalogue/kept_posts.hpp"
#include "io/work_pool.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>

// A post whose file could not be opened for its header, and why.
struct unopened_post {
    std::string path;
    int error;
};

// Walks `postdir` ("_post/") and appends to `catalogue`, in walk order, every
// post with its path, title, update time, date and tags, every main class with its sub classes, and the posts
// below each class and sub class. Symbolic links to folders are not entered
// and name no class. A folder that cannot be read, and a post that cannot be
// opened because the process ran out of descriptors or memory or the disk
// failed, stop the scan with error_stop before anything is printed; a post
// that cannot be opened for a reason of its own keeps an empty header and is
// returned in the list, in walk order.
// The work is shared out to `threads` threads; the catalogue is the same
// for every count.
std::vector<unopened_post> scan_post_tree(const std::string& postdir, post_catalogue& catalogue,
                                          std::size_t threads);


// The same scan for a process that keeps the catalogue between runs: a post
// `kept` has (one no change has touched since) is taken from it without
// opening the file, every other one is read; the catalogue is the same as
// the scan above gives. `marks` gets, per post of `catalogue`, what
// kept_posts::keep needs; the kept headers are moved out of `kept`, which
// must be given this scan's catalogue after it (or forget all). With
// nothing kept, every post is read on threads made for the walk, as above;
// else the walk runs on the idle `pool`.
std::vector<unopened_post> scan_post_tree(const std::string& postdir, post_catalogue& catalogue,
                                          kept_posts& kept, kept_marks& marks, work_pool& pool);

// For a run whose post tree lists the same entries as the last scan's: reads
// again, in `catalogue` (that scan's, as kept), the posts at `posts` (post
// ids, ascending), and sets `marks` as a scan would, every other post taken
// as kept. Each post's old tags go to `old_tags` with its post id.
// False, with nothing changed, when one of them is no longer a regular file
// that opens at its path: then only a scan tells what stands there.
bool read_posts_in_place(post_catalogue& catalogue, kept_marks& marks, const std::vector<std::size_t>& posts,
                         std::vector<std::pair<std::size_t, string_list>>& old_tags);

// Whether each of `folders` (below the post folder: "_post", "_post/a/b")
// lists now, in the same order, the posts and the folders it listed when
// `catalogue` was scanned from `postdir`, as far as the catalogue tells (its
// posts' walk order, its classes' order): then a walk would meet the posts
// in the same order again. False in doubt (a link, an entry of unknown kind,
// a folder that cannot be read).
bool folders_list_as_scanned(const std::string& postdir, const post_catalogue& catalogue,
                             const std::set<std::string>& folders);

// The kept scan above for a run whose post tree lists other entries than the
// last scan met only in `folders` (below the post folder), and other posts
// only there: a post made, removed or renamed in them, no folder. Each of
// them is listed again and the rest of the tree taken as `kept` has it; only
// the posts `kept` cannot give are read. The catalogue and `marks` are what
// that scan gives. False, with nothing taken from `kept`, where only a walk
// can tell what stands in the tree (a folder nested in another of them, one
// with no post below it before, a link, an entry of unknown kind).
bool rescan_folders(const std::string& postdir, const std::set<std::string>& folders, post_catalogue& catalogue,
                    kept_posts& kept, kept_marks& marks, std::vector<unopened_post>& unopened);

// For a program that copies the posts right after the scan (the publisher):
// while set, the scans call it on the scanning thread, in walk order, with
// each post's path and the status of the file opened for its header, taken
// before any byte of it was read. Not for a post whose path differs from
// its file's (a backslash in it).
struct post_file_status {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {}, changed {};
};
using post_status_sink = void (*)(std::string_view post_path, const post_file_status& status);
void set_post_status_sink(post_status_sink sink);
