// gzip for the server's answers: which clients and which files get it, and
// the compressed copies of the files, made once per version of a file and
// kept while they fit, since the same index files are asked for again and
// again until the next update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

// True when an Accept-Encoding value takes gzip: "gzip" (or "x-gzip", or
// "*" when gzip is not named) with a q-value above 0.
bool accepts_gzip(std::string_view accept_encoding);

// True for the content types that are text and worth compressing: text/*,
// XML, JSON, JavaScript, SVG.
bool is_compressible_type(std::string_view content_type);

// A file is compressed on the fly only from this size (smaller ones gain
// too little for the work) up to the largest one compressed. A larger file is
// a long post list that readers take the head or a range of: compressed whole
// before its first byte, it held them up by seconds (2.6 s for the 177 MB
// list of a million posts; a 32 MB one takes some 0.4 s, once per version).
inline constexpr std::uint64_t smallest_compressed_file = 1024;
inline constexpr std::uint64_t largest_compressed_file = std::uint64_t{32} << 20;

// The gzip copy of the regular file open at `fd` whose status is `info`, from
// the copies kept or made now; no value when the file cannot be read whole,
// or compresses to no less than its size. Safe to call from any thread.
std::shared_ptr<const std::string> compressed_copy(int fd, const struct stat& info);

// The entity tag of a file's gzip copy: its tag with "-gzip" added inside the
// quotes, so that a cache never takes one coding for the other.
std::string gzip_entity_tag(std::string_view tag);
