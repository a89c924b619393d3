// Writing the published files into OUT: a copy is made only where OUT's file
// differs (by the manifest's record of its source first, then byte for byte),
// each through a staged file (staging.hpp), with a gzip copy beside every
// text file of 1 KB and more.
#pragma once

#include "publish/site_files.hpp"
#include "publish/staging.hpp"

#include <atomic>
#include <cstddef>
#include <span>

// Text files from this size on get a NAME.gz beside them.
inline constexpr std::size_t smallest_compressed_size = 1024;

// What the writes did, counted by every thread.
struct write_tally {
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> unchanged{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> done{0}; // published files handled, for the progress line
};

// Copies `files`, which all lie in one folder of OUT, from their sources,
// but those already copied (found unchanged before).
// A source gone since the listing is passed over (copied stays false); a file
// that cannot be read or written is reported and counted as a write failure.
void copy_published_files(std::span<published_file> files, const source_folders& sources, staging_area& staging,
                          write_tally& tally);

// The folder `file`'s source lies in (not for a resolved post), opened
// beneath its origin's folder without following a link.
unique_fd open_source_folder(const published_file& file, const source_folders& sources);

// Looks up `file`'s source in `source_dir` (from open_source_folder) and
// takes the file as OUT holds it when the source is as its manifest row
// (which it has) records and OUT's folder is known to be as the last publish
// left it: true then. Any file looked up keeps the status found, so its
// copy asks no more.
bool take_if_as_recorded(published_file& file, int source_dir);

// Writes a generated file (origin generated, its bytes in `source`).
void write_generated_file(published_file& file, staging_area& staging, write_tally& tally);
