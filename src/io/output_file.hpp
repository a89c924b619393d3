// Index files written whole or not at all: a temporary file in the target's
// folder, renamed over the target once it is complete. A target whose bytes
// come out the same as before is left as it is.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct output_file {
    std::string target;    // the path the finished file gets
    std::string temporary; // where it is written until then
    std::string buffer;    // bytes not yet handed to the file system
    int fd = -1;           // the temporary file, once it is needed
    int old_fd = -1;       // the current target, while the new bytes still equal it
    std::size_t same_bytes = 0; // how many leading bytes are known equal
    std::size_t old_size = 0;   // the current target's size when it was opened
    // The old file's bytes [old_window_start, old_window_start + old_window_size)
    // at old_bytes: mapped (old_map_size bytes at old_map), or where mapping
    // fails read into old_window, allocated on first use and not cleared.
    const char* old_bytes = nullptr;
    std::size_t old_window_start = 0;
    std::size_t old_window_size = 0;
    void* old_map = nullptr;
    std::size_t old_map_size = 0;
    std::unique_ptr<char[]> old_window;
    std::size_t old_window_capacity = 0;
    bool old_window_ends_file = false; // a read came back short: the old file ends there
    int error = 0;         // first errno seen; the file is then abandoned
    const char* failed_step = nullptr;
    bool reported = false; // the failure has been told and counted
};

// Prepares writing `target`. On failure reports it and returns false; later
// writes and the commit are then no-ops.
bool open_output(output_file& file, const std::string& target);

// The size of the blocks handed to the file system.
inline constexpr std::size_t output_block_size = 1 << 20;

// Appends bytes; they reach the file system in large blocks (a block of at
// least output_block_size given at once goes on as it is, without a copy).
// While the bytes still equal the old file's they are only compared, so a
// caller may hand over many small pieces straight from where they lie.
void write_output(output_file& file, std::string_view bytes);

// Flushes, closes and renames the temporary file over the target; when the
// bytes equal the current target's, nothing on disk changes. On any failure
// prints "mdindex: TARGET: REASON" on standard error, removes the temporary
// file, leaves the old target untouched and returns false.
bool commit_output(output_file& file);

// Writes `content` as the whole of `target`; same reporting as commit_output.
bool write_whole_output(const std::string& target, std::string_view content);

