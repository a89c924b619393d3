// Index files written whole or not at all: a temporary file in the target's
// folder, renamed over the target once it is complete, both reached through
// a folder descriptor opened without following links. A target whose bytes
// come out the same as before is left as it is.
#pragma once

#include "io/beneath.hpp"
#include "io/file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// What tells one version of a file from another without reading it: a file
// written again, in place or renamed over, or removed, shows other values.
struct file_version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
};

bool operator==(const file_version& a, const file_version& b);
file_version version_of(const struct stat& info);

// The version of the file at `path` (relative to the site root; a link is
// not followed), when a plain file stands there.
std::optional<file_version> version_at(const std::string& path);

// One file being written. The members other than `target` belong to the
// functions below. A file that is not committed (an error, or an exception
// thrown before commit_output) removes its temporary file when it goes.
struct output_file {
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    std::string target; // the path the finished file gets, relative to the site root
    // The modification time a new file gets; UTIME_OMIT (the default) leaves
    // it to the clock. A file left as it was keeps its own.
    struct timespec modified {0, UTIME_OMIT};
    bool replaced = false; // set by commit_output when new bytes were renamed into place
    // Set by commit_output when it succeeded: the version of the file now at
    // the target, as this write left it (none for a staged file, or when it
    // could not be told).
    std::optional<file_version> version;
    // Set before open_output: where nothing stands at the target, the new file
    // may be made without a name (O_TMPFILE) and linked in at the commit.
    bool may_be_unnamed = false;
    // Set before commit_output: a target that stands is swapped with the new
    // file instead of renamed over, and left under the temporary name until
    // remove_swapped_out_files. Renaming over a file makes the file system
    // write the new one out and free the old one's blocks at once, which for
    // a list of a hundred megabytes took a tenth of a second and more.
    bool swap_out_old = false;
    // Set before open_output to put the finished file at `staged_name` in the
    // folder `open_staged_folder` gives (on the target's file system) instead
    // of at the target, which is then only read to compare: equal bytes leave
    // both as they are, and the folder is only asked for when the bytes
    // differ. The publisher stages a run's files so that all of them, or
    // none, reach its output folder.
    std::function<unique_fd()> open_staged_folder;
    std::string staged_name;
    unique_fd staged_folder; // what open_staged_folder gave, once asked

    std::shared_ptr<const site_folder> folder; // where target and temporary lie
    std::string name;      // target's last component
    std::string temporary; // the temporary file's name in `folder` (or staged_folder), once made
    int temporary_ticket = -1; // its entry in the table the signal handler removes
    std::string buffer;    // bytes not yet handed to the file system
    unique_fd fd;          // the temporary file, once it is needed
    unique_fd old_fd;      // the current target, while the new bytes still equal it
    std::size_t same_bytes = 0; // how many leading bytes are known equal
    std::size_t old_size = 0;   // the current target's size when it was opened
    bool has_old_file = false;  // a plain file stood at the target: its mode and owner pass on
    bool unnamed = false;       // the temporary file has no name yet (O_TMPFILE): linked in at the commit
    mode_t old_mode = 0;
    file_version old_version; // the current target's, when it was opened
    uid_t old_owner = 0;
    gid_t old_group = 0;
    // The old file's bytes [old_window_start, old_window_start + old_window_size),
    // read into old_window, allocated on first use and not cleared.
    std::unique_ptr<char[]> old_window;
    std::size_t old_window_capacity = 0;
    std::size_t old_window_start = 0;
    std::size_t old_window_size = 0;
    bool old_window_ends_file = false; // a read came back short: the old file ends there
    unique_fd span_fd; // the current target, once the new file is made of spans of it (write_from_spans)
    int error = 0; // first errno seen; the file is then abandoned
    const char* failed_step = nullptr;
    bool reported = false; // the failure has been told and counted
};

// Prepares writing `target`, a path relative to the site root (the working
// directory) whose folders hold no symbolic link except `_post` itself; an
// absolute path is resolved from "/" with no link followed at all. On
// failure reports it and returns false; later writes and the commit are
// then no-ops.
bool open_output(output_file& file, const std::string& target);

// The size of the blocks handed to the file system.
inline constexpr std::size_t output_block_size = 1 << 20;

// How much of the old file is read at a time to be compared. Small enough
// that the bytes just read are still in the core's own cache when they are
// compared: a window as large as that cache was measured a quarter slower.
inline constexpr std::size_t compare_window_size = 128 << 10;

// write_output for bytes that do not simply equal the old file's next bytes
// in the window read already.
void write_output_beyond_window(output_file& file, std::string_view bytes);

// Appends bytes; they reach the file system in large blocks (a block of at
// least output_block_size given at once goes on as it is, without a copy).
// While the bytes still equal the old file's they are only compared, so a
// caller may hand over many small pieces straight from where they lie: a
// list of a million lines mostly takes this first branch.
inline void write_output(output_file& file, std::string_view bytes)
{
    if (file.old_fd && file.buffer.empty() && file.error == 0) {
        const std::size_t offset = file.same_bytes - file.old_window_start;
        if (!bytes.empty() && bytes.size() <= file.old_window_size - offset &&
            std::memcmp(file.old_window.get() + offset, bytes.data(), bytes.size()) == 0) {
            file.same_bytes += bytes.size();
            return;
        }
    }
    write_output_beyond_window(file, bytes);
}

// For a writer that knows which byte spans of the current target the new
// file repeats: right after open_output, when the target found is the
// version `expected` (the caller's to know that no change within the file
// system's clock tick hides behind it), the new file is begun at once, with
// nothing compared, and copy_old_span may then put in spans of the target
// between write_output's bytes. False, with nothing changed, when the target
// is another; the file is then written as usual.
bool write_from_spans(output_file& file, const file_version& expected);

// Appends the target's bytes [offset, offset + size), copied by the kernel.
void copy_old_span(output_file& file, std::size_t offset, std::size_t size);

// Flushes, closes and renames the temporary file over the target; when the
// bytes equal the current target's, nothing on disk changes. A replaced
// file's mode passes to the new one, and its owner and group where this
// process may set them. On any failure prints "mdindex: TARGET: REASON" on
// standard error, removes the temporary file, leaves the old target
// untouched and returns false.
bool commit_output(output_file& file);

// Removes the old files that commits swapped out (output_file::swap_out_old),
// for a process to call once what waits on its run has been told.
void remove_swapped_out_files();

// Writes `content` as the whole of `target`; same reporting as commit_output.
bool write_whole_output(const std::string& target, std::string_view content);

// A file for scratch data in the folder `folder` (no link followed at its last component), open
// for reading and writing: made without a name (O_TMPFILE), or where the file system cannot, under
// a temporary file's name that is removed as soon as the file is open. Nothing of it is left when
// the process ends, however it ends. Holds nothing, with errno set, on failure.
unique_fd open_scratch_file(const std::string& folder);

// How many descriptors writing one output file may hold at once beyond those
// already open: its folder, the old file and the temporary file.
inline constexpr int output_descriptors = 3;

// Begins a run of writes in a process that goes on from run to run: the
// folders the writers keep open from earlier runs are opened again by path,
// since one may have been renamed (and another made in its place) between.
void begin_output_run();

// Makes sure, before the first index file is replaced, that the writes will
// not run out of descriptors half way: opens as many as they need and closes
// them again. Throws error_stop (naming `what`) when the process cannot.
void ensure_output_descriptors(const std::string& what);
