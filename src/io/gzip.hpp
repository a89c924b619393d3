// gzip compression (RFC 1952) through zlib, for the server's compressed answers and the
// publisher's precompressed copies: one compressor, fed in pieces, so a large file is
// compressed as it is read and never held twice.
#pragma once

#include <string>
#include <string_view>
#include <zlib.h>

// Errors: a failure of zlib (out of memory) throws std::bad_alloc; nothing else fails.
class gzip_stream {
public:
    explicit gzip_stream(int level = Z_DEFAULT_COMPRESSION);
    ~gzip_stream();
    gzip_stream(const gzip_stream&) = delete;
    gzip_stream& operator=(const gzip_stream&) = delete;

    // Compresses `input` and appends what zlib gives out so far to `output`.
    void append(std::string_view input, std::string& output);
    // Ends the stream: appends the rest and the gzip trailer. No append after it.
    void finish(std::string& output);

private:
    void deflate_into(std::string& output, int flush);

    z_stream stream_{};
};

// The whole of `input` as one gzip member.
std::string gzip_compress(std::string_view input, int level = Z_DEFAULT_COMPRESSION);
