// gzip in the preview server: who gets it (Accept-Encoding), what gets it
// (text of 1 KB and more), that the bytes decompress to the file, and a fresh
// NAME.gz beside a file sent as it is; ranges stay on the file's own bytes.
#include "http_client.hpp"
#include "io/gzip.hpp"
#include "serve/compressed_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

namespace fs = boost::filesystem;
using testkit::http_get;
using testkit::server_process;

// `gzipped` decompressed, or "<not gzip>" when it is not one whole gzip member.
std::string gunzip(const std::string& gzipped)
{
    z_stream stream{};
    // Adding 16 to the largest window (15 bits) makes zlib take a gzip wrapper and nothing else,
    // so a bare deflate or zlib stream ends as "<not gzip>".
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "<not gzip>";
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
    stream.avail_in = static_cast<uInt>(gzipped.size());
    int result = Z_OK;
    char chunk[64 * 1024];
    // All input is handed over at once, so the loop only makes room for output. Input cut short,
    // or empty, ends it with Z_BUF_ERROR and damaged input with Z_DATA_ERROR, so it cannot spin on
    // a bad body.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the room left, so the difference is what this call wrote: 100000 bytes come
        // out as 65536 and then 34464.
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    // Z_STREAM_END comes only after the checksum and length at the end have matched. Input left
    // over means something follows the first member, which is refused too.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : "<not gzip>";
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirQualities)
{
    struct row {
        const char* header;
        bool accepted;
    };
    // An item naming gzip outweighs "*", whichever comes first. A quality of 0 refuses however
    // many decimals it has, 0.001 is enough to accept, and 2 is outside the range 0 to 1 and so
    // counts as a refusal. Names match whole and in either case.
    const row rows[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"*", true},
        {"deflate, br", false},
        {"", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip ; q=0.001", true},
        {"*;q=0.5, gzip;q=0", false},
        {"gzip;q=2", false},
        {"gzip;level=1;q=0.5", true},
        {"gzipper", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.accepted, accepts_gzip(r.header)) << r.header;
}

TEST(CompressibleType, TextTypesOnly)
{
    // Types come with and without a charset parameter, and SVG counts as text although its type
    // starts with image/.
    for (const char* type : {"text/html; charset=utf-8", "text/markdown; charset=utf-8", "application/xml",
                             "application/javascript", "text/css", "image/svg+xml", "application/json"})
        EXPECT_TRUE(is_compressible_type(type)) << type;
    for (const char* type : {"image/png", "application/gzip", "application/octet-stream", "font/woff2"})
        EXPECT_FALSE(is_compressible_type(type)) << type;
    // The suffix goes inside the quotes, so the result is still a well-formed entity tag.
    EXPECT_EQ("\"12-34-56-gzip\"", gzip_entity_tag("\"12-34-56\""));
}

// A site whose post list is some KB of XML, an image and a small text file.
struct compressible_site : testkit::temp_site {
    compressible_site()
    {
        for (int i = 0; i < 40; ++i)
            post("_post/notes/post " + std::to_string(i) + ".md", "# t\n> 2024-01-01\n> a, b\n");
        // The posts have to be there before the update, or the list would lack them. Status 1, not
        // 0, is what this run is expected to end with.
        EXPECT_EQ(1, testkit::run_mdindex(path(), {"update"}).status);
        // At 4096 bytes the image is well over the size limit, so only its type can keep it from
        // being compressed.
        testkit::write_file(path() / "image.png", std::string(4096, '\x89'));
        // 1023 and 1024 bytes lie on the two sides of the limit: 1024 is the smallest size that is
        // compressed.
        testkit::write_file(path() / "small.txt", std::string(1023, 's'));
        testkit::write_file(path() / "large.txt", std::string(1024, 'l'));
    }
};

const std::vector<std::string> takes_gzip = {"Accept-Encoding: gzip, deflate"};

TEST(Gzip, TextOfAKilobyteAndMoreIsCompressedForClientsThatTakeIt)
{
    compressible_site site;
    server_process server(site.path(), {"--no-watch"});
    const std::string list = testkit::read_file(site / "_post/mdfiles.xml");
    // The checks below lean on a long list: a quarter of its size must still leave room for the
    // gzip body, and the range row needs at least 100 bytes.
    ASSERT_GT(list.size(), 4000u);

    const testkit::http_reply zipped = http_get(server.port(), "/_post/mdfiles.xml", takes_gzip);
    EXPECT_EQ(200, zipped.status);
    EXPECT_EQ("gzip", zipped.header("Content-Encoding"));
    EXPECT_EQ("Accept-Encoding", zipped.header("Vary"));
    // The length has to count the bytes sent, not those of the file, or the client would wait for
    // a rest that never comes.
    EXPECT_EQ(std::to_string(zipped.body.size()), zipped.header("Content-Length"));
    EXPECT_LT(zipped.body.size(), list.size() / 4);
    EXPECT_EQ(list, gunzip(zipped.body));

    const testkit::http_reply plain = http_get(server.port(), "/_post/mdfiles.xml");
    EXPECT_EQ(list, plain.body);
    EXPECT_EQ("", plain.header("Content-Encoding"));
    // The plain answer varies as well: a cache that stored it without this header could hand it to
    // clients that asked for another coding.
    EXPECT_EQ("Accept-Encoding", plain.header("Vary"));
    EXPECT_NE(plain.header("ETag"), zipped.header("ETag"));

    // Each coding's own tag is its own version.
    const testkit::http_reply same =
        http_get(server.port(), "/_post/mdfiles.xml", {takes_gzip[0], "If-None-Match: " + zipped.header("ETag")});
    EXPECT_EQ(304, same.status);
    EXPECT_EQ("Accept-Encoding", same.header("Vary"));
    const testkit::http_reply other =
        http_get(server.port(), "/_post/mdfiles.xml", {takes_gzip[0], "If-None-Match: " + plain.header("ETag")});
    // A client holding the plain bytes does not hold the gzip ones, so the plain tag must not
    // bring a 304 here.
    EXPECT_EQ(200, other.status);

    // The largest file compressed, and one a byte over it.
    testkit::write_file(site / "largest.txt", std::string(largest_compressed_file, 'm'));
    testkit::write_file(site / "over-largest.txt", std::string(largest_compressed_file + 1, 'o'));
    struct row {
        const char* what;
        std::string target;
        std::vector<std::string> headers;
        bool gzipped;
    };
    const row rows[] = {
        {"1 KB of text", "/large.txt", takes_gzip, true},
        {"a byte less than 1 KB", "/small.txt", takes_gzip, false},
        {"the largest file compressed", "/largest.txt", takes_gzip, true},
        {"a byte over it: sent at once as stored", "/over-largest.txt", takes_gzip, false},
        {"an image", "/image.png", takes_gzip, false},
        {"gzip refused", "/_post/mdfiles.xml", {"Accept-Encoding: gzip;q=0, br"}, false},
        {"a range", "/_post/mdfiles.xml", {takes_gzip[0], "Range: bytes=0-99"}, false},
    };
    for (const row& r : rows) {
        const testkit::http_reply reply = http_get(server.port(), r.target, r.headers);
        EXPECT_EQ(r.gzipped ? "gzip" : "", reply.header("Content-Encoding")) << r.what;
        const std::string file = testkit::read_file(site / r.target.substr(1));
        // Both ends of bytes=0-99 count, so a 206 holds the first 100 bytes of the file as stored.
        const std::string expected = reply.status == 206 ? file.substr(0, 100) : file;
        EXPECT_EQ(expected, r.gzipped ? gunzip(reply.body) : reply.body) << r.what;
    }
    EXPECT_EQ(0, server.stop());
}

TEST(Gzip, AHeadAnswerNamesTheLengthOfTheCompressedBody)
{
    compressible_site site;
    server_process server(site.path(), {"--no-watch"});
    const testkit::http_reply zipped = http_get(server.port(), "/_post/mdfiles.xml", takes_gzip);
    testkit::http_connection connection(server.port());
    connection.send_request("HEAD", "/_post/mdfiles.xml", takes_gzip);
    // A reply to HEAD names a length but has no body after it; true is passed wherever such a
    // reply is read.
    const std::optional<testkit::http_reply> head = connection.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ("gzip", head->header("Content-Encoding"));
    EXPECT_EQ(std::to_string(zipped.body.size()), head->header("Content-Length"));
    EXPECT_EQ("", head->body);
    EXPECT_EQ(0, server.stop());
}

TEST(Gzip, AFreshNameGzBesideTheFileIsSentAsItIsAndAStaleOneIsNot)
{
    compressible_site site;
    // 2009 bytes, over the limit, so the server compresses the file itself once the .gz is stale.
    const std::string about = "# About\n" + std::string(2000, 'a') + "\n";
    testkit::write_file(site / "about.md", about);
    // Not the gzip of about.md, so that the test sees which bytes were sent.
    const std::string marked = gzip_compress("# About (precompressed)\n");
    // Written after about.md, so its time is not the older of the two, which is what makes it
    // fresh.
    testkit::write_file(site / "about.md.gz", marked);
    server_process server(site.path(), {"--no-watch"});

    const testkit::http_reply fresh = http_get(server.port(), "/about.md", takes_gzip);
    EXPECT_EQ("gzip", fresh.header("Content-Encoding"));
    // The type stays that of about.md; gzip is named only as the coding.
    EXPECT_EQ("text/markdown; charset=utf-8", fresh.header("Content-Type"));
    EXPECT_EQ(marked, fresh.body);
    EXPECT_EQ(about, http_get(server.port(), "/about.md").body) << "without gzip, the file itself";

    // File times are read here in whole seconds, so ten seconds back is clearly older, where a
    // smaller step could round away.
    fs::last_write_time(site / "about.md.gz", fs::last_write_time(site / "about.md") - 10);
    const testkit::http_reply stale = http_get(server.port(), "/about.md", takes_gzip);
    EXPECT_EQ("gzip", stale.header("Content-Encoding"));
    EXPECT_EQ(about, gunzip(stale.body));
    EXPECT_EQ(0, server.stop());
}

} // namespace
