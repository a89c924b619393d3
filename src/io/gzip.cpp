// gzip through zlib's deflate with a gzip wrapper (window bits 15 + 16).
#include "io/gzip.hpp"

#include <limits>
#include <new>

namespace {

constexpr int gzip_window_bits = 15 + 16;
constexpr int default_memory_level = 8;
// zlib counts in uInt: feed larger inputs in slices it can count.
constexpr std::size_t largest_slice = std::numeric_limits<uInt>::max() / 2;

} // namespace

gzip_stream::gzip_stream(int level)
{
    // A throw here skips the destructor, which is right, as there is no initialised stream to end.
    if (deflateInit2(&stream_, level, Z_DEFLATED, gzip_window_bits, default_memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
}

gzip_stream::~gzip_stream() { deflateEnd(&stream_); }

void gzip_stream::append(std::string_view input, std::string& output)
{
    while (!input.empty()) {
        // Half of uInt's range, so that deflateBound's answer, somewhat above the slice, still
        // fits the cast to avail_out.
        const std::size_t slice = std::min(input.size(), largest_slice);
        // zlib's next_in may be declared without const; deflate only reads through it.
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(slice);
        deflate_into(output, Z_NO_FLUSH);
        input.remove_prefix(slice);
    }
}

void gzip_stream::finish(std::string& output)
{
    // append has had all its input taken, so only what zlib still holds is left to write.
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    deflate_into(output, Z_FINISH);
}

void gzip_stream::deflate_into(std::string& output, int flush)
{
    for (;;) {
        // Asked anew each round, as avail_in shrinks; the 64 keeps room for output even with no
        // input left.
        const std::size_t bound = deflateBound(&stream_, stream_.avail_in) + 64;
        const std::size_t start = output.size();
        output.resize(start + bound);
        stream_.next_out = reinterpret_cast<Bytef*>(output.data() + start);
        stream_.avail_out = static_cast<uInt>(bound);
        const int result = deflate(&stream_, flush);
        // Cuts the unused tail: with bound 100 and avail_out 70, 30 bytes stay.
        output.resize(start + (bound - stream_.avail_out));
        if (result == Z_STREAM_ERROR)
            throw std::bad_alloc();
        const bool input_taken = stream_.avail_in == 0;
        // Without Z_FINISH, a full buffer may mean output is still pending, so another round runs
        // even when the input is taken.
        if (flush == Z_FINISH ? result == Z_STREAM_END : (input_taken && stream_.avail_out != 0))
            return;
    }
}

std::string gzip_compress(std::string_view input, int level)
{
    std::string output;
    gzip_stream stream(level);
    stream.append(input, output);
    stream.finish(output);
    return output;
}
