// gzip_stream and gzip_compress: what they write inflates back to the input, whole or fed in pieces.
#include "io/gzip.hpp"

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

namespace {

// Compresses made-up data with gzip_compress and gzip_stream and inflates it with zlib, so the
// output is judged by a separate decoder. Both tests take repeatable input from random_text and
// compare it with what gunzip returns. gunzip collects output in 4096-byte chunks until inflate
// reports something other than Z_OK, so cut-off data ends the loop too and then fails the
// Z_STREAM_END check.
std::string gunzip(const std::string& compressed)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a raw deflate or zlib
    // stream fails here.
    EXPECT_EQ(Z_OK, inflateInit2(&stream, 15 + 16));
    std::string output;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char buffer[4096];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        output.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(Z_STREAM_END, result);
    EXPECT_EQ(0u, stream.avail_in) << "bytes after the gzip member";
    inflateEnd(&stream);
    return output;
}

std::string random_text(std::size_t size, unsigned seed)
{
    std::mt19937 bits(seed);
    std::string text(size, '\0');
    for (char& byte : text)
        byte = static_cast<char>(bits() % 7 == 0 ? bits() : 'a' + bits() % 4);
    return text;
}

} // namespace

TEST(Gzip, WholeInputsInflateBack)
{
    for (const std::size_t size : {0u, 1u, 1000u, 70000u, 3000000u}) {
        const std::string input = random_text(size, static_cast<unsigned>(size));
        const std::string compressed = gzip_compress(input);
        ASSERT_GE(compressed.size(), 18u) << "a gzip member has a header and a trailer";
        EXPECT_EQ('\x1f', compressed[0]);
        EXPECT_EQ('\x8b', compressed[1]);
        EXPECT_EQ(input, gunzip(compressed)) << size << " bytes";
    }
}

TEST(Gzip, PiecesGiveTheSameBytesAsTheWhole)
{
    const std::string input = random_text(500000, 7);
    std::string output;
    gzip_stream stream;
    // 500000 bytes make 41 pieces: 40 of 12345 and a last one of 6200, which substr shortens by
    // itself.
    for (std::size_t at = 0; at < input.size(); at += 12345)
        stream.append(std::string_view(input).substr(at, 12345), output);
    stream.finish(output);
    EXPECT_EQ(input, gunzip(output));
    EXPECT_EQ(gzip_compress(input), output) << "deflate's output does not depend on how its input was cut";
}
