// The files a publish makes rather than copies. generated_files() is the one
// list of them: to publish another file, add a row there (its path in OUT and
// the function that makes its bytes from the published site). The rows run
// after every copy is in OUT, so they may read what the copies hold; each
// file is written like the copies (compared, renamed into place, a gzip copy
// beside it when it is text of 1 KB or more) and kept by the removal sweep.
#pragma once

#include "publish/site_files.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the generators may read: the site's settings and every file published.
struct published_site {
    std::string url;   // config.xml's <url>, as written
    std::string title; // config.xml's <title>, or empty
    const std::vector<published_file>& files; // sorted by path, copied
    const source_folders& sources;

    // The published file at `path`, or null.
    const published_file* find(std::string_view path) const;
    // Reads at most `limit` bytes of a copied file from its source.
    std::string read_source(const published_file& file, std::size_t limit) const;
};

struct generated_file {
    std::string path; // relative to OUT
    std::function<std::string(const published_site&)> make;
    // The one published file it is made from, when there is one: while that
    // is unchanged since the last publish, the file is not made again.
    const published_file* input = nullptr;
};

// Every generated file, in the order they are made. A site file or front-end
// file of the same path is replaced by the generated one.
std::vector<generated_file> generated_files();

// The offsets file of every post list among `files` (sorted by path), at
// list-offsets/<list>.offsets, so the front end fetches a page's bytes alone.
std::vector<generated_file> list_offsets_files(const std::vector<const published_file*>& files);

// The _headers file for hosts that read one: the site's own files get the
// policy that lets them run nothing, the front end keeps its own.
std::string make_headers_file(const published_site& site);

// The front end's index.html with a link to the feed in its head.
std::string make_index_page(const published_site& site);

// The front end's 404.html with its assets addressed below the path of the
// site's <url>, for a site published below a path of its host.
std::string make_not_found_page(const published_site& site);
