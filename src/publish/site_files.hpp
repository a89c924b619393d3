// What a publish copies: every file of the site root that is published (no hidden
// name, no link, no search.xml, no publish output), the posts the index lists
// beyond those (hidden ones, and links whose target stays inside the root), and
// the front end's files.
#pragma once

#include "io/file.hpp"
#include "publish/manifest.hpp"

#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>
#include <string>
#include <vector>

// Where the bytes of a published file come from.
enum class file_origin : std::uint8_t {
    site,      // a file of the site root outside _post/; its source path is relative to the root
    posts,     // a file below _post/ (the one link followed); its source path is relative to _post/
    resolved,  // a listed post reached through a link; `source` is the target's absolute real path
    front_end, // a file of the front end's folder; its source path is relative to it
    generated, // made by the publisher; `source` holds the bytes
};

// One file of OUT and its source. The copy fills in the rest.
struct published_file {
    std::string path;   // relative to OUT, "/"-separated
    // A resolved post's real path, a generated file's bytes; for the others
    // empty, as their source lies at their path (see source_path).
    std::string source;
    file_origin origin = file_origin::site;
    bool is_post = false;

    struct timespec modified {}; // the source's modification time, once copied
    bool copied = false;         // the source was there and OUT holds its bytes
    bool has_gzip = false;       // OUT holds PATH.gz beside it
    file_status status;          // the source's, once copied (a generated file's input's)
    // `status` and `modified` were taken by the listing, before any byte of
    // the source is read, from a folder the listing records.
    bool status_listed = false;
    std::uint32_t folder = no_folder; // its folder among the listing's `folders`, when listed there
    static constexpr std::uint32_t no_folder = UINT32_MAX;

    // Where the bytes come from, as file_origin says (not for a generated file).
    std::string_view source_path() const;
    // Found by listing its folder, which the manifest's record of that folder then names it under.
    bool from_listed_folder() const
    {
        return (origin == file_origin::site || origin == file_origin::posts) && folder != no_folder;
    }
    const manifest_file* known = nullptr; // what the last publish wrote at this path, if anything
};

// The folders read from, opened once before any thread starts.
struct source_folders {
    unique_fd root;       // the site root
    unique_fd posts;      // _post, the one link followed
    unique_fd front_end;  // the front end's folder
    std::string root_real; // the root's absolute path, links resolved
    std::string posts_real; // the same of _post
};

// The folder published into, by identity, so the walk never enters it.
struct folder_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const folder_identity&) const = default;
};

// The marker file that says a folder is a publish output.
inline constexpr const char* publish_marker_name = ".mdindex-publish";

// A folder the listing read, and its status then: while it has that status
// still, what the listing took from it holds.
struct listed_folder {
    file_origin origin; // site (below the root) or posts (below _post/)
    std::string path;   // relative to that folder, "" for itself
    file_status status;
    // Its entries that are not hidden, by name and kind, in any order: a
    // folder whose status changed (a lock file came and went) still holds
    // what the listing took while these are the same.
    std::uint64_t entries_mark = 0;
    // The same entries with their inode numbers: while these are the same
    // too, no file of the folder was put in another's place (as a rename
    // over it does), and the status the listing took of each file holds as
    // it does in a folder whose status stayed.
    std::uint64_t inodes_mark = 0;
    // Set by is_listing_current: the entries are the same, the inodes not.
    bool statuses_doubted = false;
    // What the manifest records of it for the next run (manifest_source_folder):
    // how many regular files it holds, and its other entries, with the files
    // the publisher's own replaced.
    std::uint64_t regular = 0;
    struct other_entry {
        std::uint8_t type;
        std::uint64_t inode;
        std::string name;
        bool operator==(const other_entry&) const = default;
    };
    std::vector<other_entry> others;
};

struct site_listing {
    // Sorted by path but for the few listed posts the posts' own walk adds at the end.
    std::vector<published_file> files;
    std::size_t post_count = 0;        // the posts the index lists
    std::vector<listed_folder> folders; // of the site root and _post/
    bool posts_walked_apart = false;    // the posts' own walk ran too (its folders are not in `folders`)
    bool sorted = false;                // `files` is sorted by path (the posts' own walk added none)
    // The clock when the listing began, less the coarseness of file times:
    // a folder changed since may show the time it showed before that change.
    std::int64_t recent_from_s = 0, recent_from_ns = 0;
    // Warnings not yet given (path, reason): the listing may be made twice.
    std::vector<std::pair<std::string, std::string>> warnings;
    // The changes to _post/'s own entries since just before the listing read
    // it (an inotify descriptor), none where it could not be watched.
    unique_fd posts_entry_changes;
};

// Lists the site's files and the listed posts; a warning for each link not
// followed and each entry that is not a plain file. Throws error_stop when a
// folder cannot be read.
// `known`: the last publish's manifest, whose record of a source folder
// stands for a listing of it while the folder's status is as recorded (and
// was so well before that listing began).
// `room`: how many files the caller adds to the listing's files after.
// `posts_from_update`: the posts below _post/ are not looked up (the update
// running beside gives their statuses); each keeps its inode in `status`
// with status_listed false.
site_listing list_site_files(const source_folders& sources, const folder_identity& out, std::size_t threads,
                             std::size_t room = 0, bool posts_from_update = false,
                             const publish_manifest* known = nullptr);

// Whether every folder the listing read has the status it had then, or
// holds the same entries still (never where the posts' own walk ran), or, for
// _post/, saw no entry come or go since but the update's lock file. A
// folder of the second kind whose files are not the same inodes is marked
// statuses_doubted: the status its files were given by the listing may no
// longer hold (a file renamed over another leaves the entries as they
// were). A folder changed so shortly before or while it was listed that a
// later change could leave its times as they were is listed again too.
bool is_listing_current(site_listing& listing, const source_folders& sources);

// Appends the front end's files, sorted by path: index.html and the other
// pages at its top, and everything below assets/, hidden names and links left out.
void list_front_end_files(const source_folders& sources, std::vector<published_file>& files);

// True when the name's extension marks it as text worth a gzip copy.
bool is_compressible_name(std::string_view path);
