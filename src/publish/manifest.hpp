// What the last publish left in OUT, so that a run with little changed need
// not look at OUT's files again: for each file the status of the source it
// was made from, for each folder of OUT its status once that run was done,
// and for each folder of the source what its listing found, so that a run
// need not read again a folder whose status is as it was.
// OUT/.mdindex-publish-manifest is written after the renames and removed
// before them, so a run stopped in between leaves none, and the next run
// looks at everything.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

inline constexpr const char* manifest_file_name = ".mdindex-publish-manifest";

// What tells a changed file from an unchanged one without reading it: a
// change of its bytes sets its modification and change times (the change
// time cannot be set back by hand), a file put in its place has another inode.
struct file_status {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;

    bool operator==(const file_status&) const = default;
    bool known() const { return inode != 0; }
};

file_status status_of(const struct stat& info);

struct manifest_file {
    std::string_view path; // in OUT; the text lies in publish_manifest
    file_status source; // of what it was made from (a list, for an offsets file)
    bool has_gzip = false;
    bool is_post = false;
    bool listed = false; // a file of the source found by listing its folder (not the front end's, not made)
};

struct manifest_folder {
    std::string_view path; // in OUT; "" is OUT itself
    file_status status;
};

// An entry of a listed source folder that is not one of the files the
// manifest lists in it: a folder, a link, another kind of entry, or a file
// the publisher's own file of that path replaced. `type` is the listing's
// (DT_DIR, DT_LNK, DT_REG...).
struct manifest_source_entry {
    std::uint8_t type = 0;
    std::uint64_t inode = 0;
    std::string_view name;
};

// A folder of the source as the listing of the last publish found it: while
// its status is the same, it holds the same entries.
struct manifest_source_folder {
    std::string_view prefix; // what its files' paths in OUT start with: "", "_post/", "_post/a/"
    file_status status;
    std::uint64_t regular = 0; // its regular files (after the names the root leaves out)
    std::uint64_t entries_mark = 0, inodes_mark = 0; // as listed_folder has them
    std::vector<manifest_source_entry> others;
    std::vector<std::uint32_t> files; // its rows among `files` that are listed, in path order
};

struct publish_manifest {
    std::vector<manifest_file> files;     // sorted by path
    std::vector<manifest_folder> folders; // sorted by path
    file_status search_index; // of the search index's manifest.json, when that was written
    // Sorted by prefix. Empty where that listing also ran the posts' own walk.
    std::vector<manifest_source_folder> sources;
    // The listing's recent_from (see site_listing): a folder's status is only
    // vouched for when it changed before that.
    std::int64_t sources_from_s = 0, sources_from_ns = 0;
    // Where the paths lie: the manifest's bytes, and the few paths that had escapes.
    std::unique_ptr<std::string> text;
    std::deque<std::string> unescaped;
    file_status own; // the manifest file's, when it was read

    // The file at `path`, or null.
    const manifest_file* find_file(std::string_view path) const;
    // The same, looked for from the row at `from` on where `path` sorts
    // after that row's, in steps that double: a look-up per path of an
    // ascending run then reads the rows near the last one found instead of
    // a binary search's through the whole manifest. `from` is left where
    // the next path of the run is to be looked for.
    const manifest_file* find_file_from(std::string_view path, std::size_t& from) const;
    const manifest_folder* find_folder(std::string_view path) const;
    const manifest_source_folder* find_source(std::string_view prefix) const;
};

// The manifest in the folder open at `out`; empty when there is none, or
// one this code cannot read (it is then rebuilt).
publish_manifest read_manifest(int out);

// Whether the manifest file in the folder open at `out` is still the one
// `manifest` was read from (or still absent).
bool is_manifest_file_unchanged(int out, const publish_manifest& manifest);

// Writes a manifest: the folders, then the files, each sorted by path.
class manifest_writer {
public:
    manifest_writer();
    void add_folder(std::string_view path, const file_status& status);
    void add_file(std::string_view path, const file_status& source, bool has_gzip, bool is_post, bool listed);
    // The source folders, after the files; each one's other entries follow it.
    void set_sources_from(std::int64_t s, std::int64_t ns);
    void add_source_folder(std::string_view prefix, const file_status& status, std::uint64_t regular,
                           std::uint64_t entries_mark, std::uint64_t inodes_mark);
    void add_source_entry(std::uint8_t type, std::uint64_t inode, std::string_view name);
    void set_search_index(const file_status& status);
    std::string finish(); // the manifest's bytes
private:
    std::string text_;
    file_status search_index_;
};
