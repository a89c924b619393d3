// The list of generated files, and the small ones: _headers, the front end's
// page with its feed link, and its not-found page addressed from the site's path.
#include "publish/generated.hpp"

#include "io/beneath.hpp"
#include "io/report.hpp"
#include "io/site_policy.hpp"
#include "publish/feed.hpp"
#include "catalogue/site_layout.hpp"
#include "writers/list_offsets.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>

namespace {

constexpr std::string_view feed_link =
    "  <link rel=\"alternate\" type=\"application/atom+xml\" href=\"feed.xml\" title=\"Feed\">\n";

unique_fd open_source(const published_file& file, const source_folders& sources)
{
    switch (file.origin) {
    case file_origin::site:
        return open_file_beneath(sources.root.get(), file.source_path(), O_RDONLY | O_NONBLOCK);
    case file_origin::posts:
        return open_file_beneath(sources.posts.get(), file.source_path(), O_RDONLY | O_NONBLOCK);
    case file_origin::front_end:
        return open_file_beneath(sources.front_end.get(), file.source_path(), O_RDONLY | O_NONBLOCK);
    case file_origin::resolved:
        return unique_fd(::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    case file_origin::generated:
        break;
    }
    return unique_fd();
}

// The front end's own files: its pages at the top and assets/. Everything
// else of OUT is the site's and gets the policy that runs nothing.
bool is_front_end_path(const published_site& site, std::string_view top)
{
    const published_file* file = site.find(top);
    return top == "assets" || (file != nullptr && file->origin == file_origin::front_end) || top == "index.html" ||
           top == "404.html";
}

// The path of a site address: "/blog/" of "https://host.example/blog/?x",
// "/" where it names none.
std::string_view path_of_address(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    const std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos)
        return "/";
    const std::string_view path = url.substr(start);
    return path.substr(0, path.find_first_of("?#"));
}

// One of the front end's pages, whole; a page that cannot be read stops the publish.
std::string read_front_end_page(const published_site& site, const std::string& name)
{
    published_file page;
    page.origin = file_origin::front_end;
    page.path = name;
    std::string html = site.read_source(page, 4 << 20);
    if (html.empty())
        throw error_stop(name, "the front end's page could not be read");
    return html;
}

} // namespace

const published_file* published_site::find(std::string_view path) const
{
    const auto at = std::lower_bound(files.begin(), files.end(), path,
                                     [](const published_file& file, std::string_view p) { return file.path < p; });
    return at != files.end() && at->path == path ? &*at : nullptr;
}

std::string published_site::read_source(const published_file& file, std::size_t limit) const
{
    if (file.origin == file_origin::generated)
        return file.source.substr(0, limit);
    std::string bytes;
    const unique_fd fd = open_source(file, sources);
    if (!fd)
        return bytes;
    // Grown as the bytes come: a buffer of the whole limit costs its pages though the file is small.
    std::size_t have = 0;
    for (std::size_t room = std::min<std::size_t>(limit, 64 << 10);; room = std::min(limit, room * 2)) {
        bytes.resize(room);
        const ssize_t got = pread_fully(fd.get(), bytes.data() + have, room - have, static_cast<off_t>(have));
        if (got > 0)
            have += static_cast<std::size_t>(got);
        if (got <= 0 || have < room || room == limit)
            break;
    }
    bytes.resize(have);
    return bytes;
}

std::string make_not_found_page(const published_site& site)
{
    std::string html = read_front_end_page(site, "404.html");
    // A host sends this page for a missing address at any depth, so it names
    // its assets from the host's root; a site below a path needs that path.
    std::string prefix(path_of_address(site.url));
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.empty())
        return html;
    std::string escaped;
    xml_escape(prefix, escaped);
    const std::string from = "\"/assets/";
    const std::string to = "\"" + escaped + "/assets/";
    for (std::size_t at = html.find(from); at != std::string::npos; at = html.find(from, at + to.size()))
        html.replace(at, from.size(), to);
    return html;
}

std::vector<generated_file> generated_files()
{
    return {
        {"index.html", make_index_page},
        {"404.html", make_not_found_page},
        {"feed.xml", make_feed},
        {"_headers", make_headers_file},
    };
}

std::vector<generated_file> list_offsets_files(const std::vector<const published_file*>& files)
{
    std::vector<generated_file> made;
    for (const published_file* listed : files) {
        const published_file& file = *listed;
        if (!is_post_list_path(file.path))
            continue;
        // A list not laid out as the update lays lists out gets an empty
        // file, which the front end reads as no offsets.
        made.push_back({list_offsets_path(file.path),
                        [&file](const published_site& site) {
                            const unique_fd fd = open_source(file, site.sources);
                            const auto offsets = fd ? read_list_offsets(fd.get()) : std::nullopt;
                            return offsets ? list_offsets_text(*offsets) : std::string();
                        },
                        &file});
    }
    return made;
}

std::string make_headers_file(const published_site& site)
{
    // One rule per top-level entry of the site, so no rule covers the front end.
    std::set<std::string> rules;
    // The files of one top-level folder come together (sorted): looked at once.
    std::string_view last_folder;
    for (auto at = site.files.begin(); at != site.files.end(); ++at) {
        const published_file& file = *at;
        const std::size_t slash = file.path.find('/');
        const std::string_view folder = std::string_view(file.path).substr(0, slash);
        if (slash != std::string::npos && folder == last_folder)
            continue;
        last_folder = slash != std::string::npos ? folder : std::string_view();
        if (slash != std::string::npos) {
            // Past the rest of the folder at once: "0" follows "/".
            const std::string after = std::string(folder) + "0";
            const auto end = std::lower_bound(at, site.files.end(), after,
                                              [](const published_file& f, const std::string& p) { return f.path < p; });
            at = end - 1;
        }
        const std::string top(folder);
        if (is_front_end_path(site, top) || top == "_headers")
            continue;
        rules.insert(slash == std::string::npos ? "/" + top : "/" + top + "/*");
    }
    rules.insert("/feed.xml");
    std::string out = "# Written by mdindex-publish: the site's own files (posts, images, index files)\n"
                      "# may run nothing; the front end (index.html, assets/) keeps its own policy.\n";
    for (const std::string& rule : rules) {
        out += rule;
        out += "\n  Content-Security-Policy: ";
        out += site_file_policy;
        out += "\n  X-Content-Type-Options: nosniff\n";
    }
    return out;
}

std::string make_index_page(const published_site& site)
{
    std::string html = read_front_end_page(site, "index.html");
    if (html.find("application/atom+xml") != std::string::npos)
        return html;
    const std::size_t head_end = html.find("</head>");
    if (head_end == std::string::npos)
        throw error_stop("index.html", "the front end's page has no </head>");
    std::size_t line_start = html.rfind('\n', head_end);
    line_start = line_start == std::string::npos ? head_end : line_start + 1;
    html.insert(line_start, feed_link);
    return html;
}
