// Any page of a post list at once: the Range answers of the preview server,
// the offsets files it provides and that they stay in step with the lists
// after each update.
#include "expected_lists.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

#include "serve/site_files.hpp"
#include "writers/list_offsets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

namespace fs = boost::filesystem;
using testkit::http_get;
using testkit::server_process;

// Runs each header through parse_byte_range for a file of 100 bytes and tells three outcomes
// apart: a range to send, a range that cannot be met (satisfiable is false), and no value, which
// leaves the request to be answered with the whole file.
TEST(ByteRange, OneRangeOfBytesIsReadAndEverythingElseSendsTheWholeFile)
{
    struct row {
        const char* what;
        const char* header;
        // No value means the header is ignored. Otherwise end is one past the last byte, while the
        // header names the last byte itself: "bytes=10-19" becomes {10, 20}, ten bytes.
        std::optional<byte_range> expected;
    };
    const std::uint64_t size = 100;
    // A suffix counts back from the end, so "bytes=-30" starts at 100 - 30 = 70, and one longer
    // than the file starts at 0. The twenty digits are 2^64, one more than 64 bits hold, which
    // would wrap to 0 if the overflow went unnoticed.
    const row rows[] = {
        {"first and last", "bytes=10-19", byte_range{10, 20}},
        {"spaces around", " bytes= 10 - 19 ", byte_range{10, 20}},
        {"to the end", "bytes=90-", byte_range{90, 100}},
        {"last past the end is cut", "bytes=90-500", byte_range{90, 100}},
        {"the last 30 bytes", "bytes=-30", byte_range{70, 100}},
        {"a suffix longer than the file", "bytes=-300", byte_range{0, 100}},
        {"first past the end", "bytes=100-", byte_range{0, 0, false}},
        {"an empty suffix", "bytes=-0", byte_range{0, 0, false}},
        {"two ranges", "bytes=0-1,5-6", std::nullopt},
        {"another unit", "items=0-1", std::nullopt},
        {"last before first", "bytes=20-10", std::nullopt},
        {"no dash", "bytes=20", std::nullopt},
        {"a sign", "bytes=+1-2", std::nullopt},
        {"twenty digits", "bytes=18446744073709551616-", std::nullopt},
    };
    for (const row& r : rows) {
        const auto got = parse_byte_range(r.header, size);
        // Fatal, because the checks below dereference both optionals.
        ASSERT_EQ(r.expected.has_value(), got.has_value()) << r.what;
        if (!got)
            continue;
        EXPECT_EQ(r.expected->satisfiable, got->satisfiable) << r.what;
        if (got->satisfiable) {
            EXPECT_EQ(r.expected->first, got->first) << r.what;
            EXPECT_EQ(r.expected->end, got->end) << r.what;
        }
    }
}

// The day is 10 + n % 20, from 10 to 29, so it has two digits and exists in January for every n
// from 0 up; posts 20 apart share a date.
std::string post_text(int n, const std::string& tags)
{
    return "# t\n> 2024-01-" + std::to_string(10 + n % 20) + "\n> " + tags + "\nbody\n";
}

// The testkit works the offsets out from the list's own text. An empty result is reported here
// with the list, since it would otherwise match an equally empty answer.
std::string expected_offsets(const std::string& list, const std::string& tag)
{
    const std::string expected = testkit::expected_list_offsets(list, tag);
    EXPECT_NE("", expected) << "not laid out as a post list:\n" << list;
    return expected;
}

// Gives the offsets as text, so that they compare directly with expected_offsets; no tag goes in,
// hence the empty tag callers pass there.
std::optional<std::string> offsets_of_file(const fs::path& file)
{
    unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto offsets = read_list_offsets(fd.get());
    return offsets ? std::optional(list_offsets_text(*offsets)) : std::nullopt;
}

// A site of `posts` posts, all in one class, every third one tagged "third".
struct listed_site : testkit::temp_site {
    // Post 0 is tagged "third", so that tag's list exists even with one post. The update reports
    // success with status 1, not 0. The check is an EXPECT because a fatal assertion cannot return
    // from a constructor.
    explicit listed_site(int posts)
    {
        for (int n = 0; n < posts; ++n)
            post("_post/c/p" + std::to_string(n) + ".md", post_text(n, n % 3 == 0 ? "third" : "other"));
        EXPECT_EQ(1, testkit::run_mdindex(path(), {"update"}).status);
    }
};

TEST(ListOffsets, EveryListAnUpdateWritesHasItsItemsAtTheRecordedOffsets)
{
    // One post, a stride's worth and around it, several strides.
    for (const int posts : {1, 199, 200, 201, 650}) {
        // A new site for each count, so posts do not add up. The tag list is a third as long: 67
        // items for 199, 200 and 201 posts, 217 for 650.
        listed_site site(posts);
        for (const char* list : {"_post/mdfiles.xml", "_post/archive.xml", "_post/c/mdfiles.xml",
                                 "_post/_tag/third.xml"}) {
            const std::string bytes = testkit::read_file(site / list);
            EXPECT_EQ(std::optional(expected_offsets(bytes, "")), offsets_of_file(site / list)) << posts << " " << list;
        }
    }
}

TEST(ListOffsets, AFileNotLaidOutAsAPostListHasNone)
{
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n\t<num>1</num>\n\t<mdfile>\n"
                             "\t\t<item date=\"\" update=\"\" title=\"\" tags=\"\">p</item>\n\t</mdfile>\n</data>";
    struct row {
        const char* what;
        std::string bytes;
    };
    // Each replacement is as long as what it replaces, so only the named defect differs from the
    // good list. The copies are needed because replace changes the string in place.
    const row rows[] = {
        {"empty", ""},
        {"the class index", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n</data>"},
        {"a count above the items", std::string(good).replace(good.find("<num>1"), 6, "<num>2")},
        {"a count below the items", std::string(good).replace(good.find("<num>1"), 6, "<num>0")},
        {"no count", std::string(good).replace(good.find("<num>1"), 6, "<num>x")},
        {"cut short", good.substr(0, good.size() - 3)},
        {"a line after the end", good + "\n"},
        {"another line among the items", std::string(good).replace(good.find("\t\t<item"), 7, "\t\t<post")},
    };
    testkit::temp_dir dir;
    // The comma operator writes the file before its path is used. The undamaged list has to be
    // accepted, or the refusals below would prove nothing.
    EXPECT_TRUE(offsets_of_file((testkit::write_file(dir / "good.xml", good), dir / "good.xml")).has_value());
    for (const row& r : rows) {
        testkit::write_file(dir / "list.xml", r.bytes);
        EXPECT_EQ(std::nullopt, offsets_of_file(dir / "list.xml")) << r.what;
    }
}

TEST(Ranges, TheServerAnswersOneRangeAndTheWholeFileForAnyOtherVersion)
{
    listed_site site(30);
    server_process server(site.path(), {"--no-watch"});
    const std::string list = testkit::read_file(site / "_post/mdfiles.xml");
    const std::string tag = http_get(server.port(), "/_post/mdfiles.xml").header("ETag");
    const std::string size = std::to_string(list.size());

    // Both ends are included, so 10-109 is 100 bytes. If-Range carries the tag of the current
    // list, which lets the range apply.
    const testkit::http_reply part = http_get(server.port(), "/_post/mdfiles.xml", {"Range: bytes=10-109", "If-Range: " + tag});
    EXPECT_EQ(206, part.status);
    EXPECT_EQ(list.substr(10, 100), part.body);
    EXPECT_EQ("bytes 10-109/" + size, part.header("Content-Range"));
    EXPECT_EQ("bytes", part.header("Accept-Ranges"));

    // With a tag that does not match, the range is dropped: a client joining these bytes to an
    // older copy would mix two versions.
    const testkit::http_reply other = http_get(server.port(), "/_post/mdfiles.xml", {"Range: bytes=10-109", "If-Range: \"0-0-0\""});
    EXPECT_EQ(200, other.status);
    EXPECT_EQ(list, other.body);

    // Bytes count from 0, so a range starting at the size begins just past the last one.
    const testkit::http_reply beyond = http_get(server.port(), "/_post/mdfiles.xml", {"Range: bytes=" + size + "-"});
    EXPECT_EQ(416, beyond.status);
    EXPECT_EQ("bytes */" + size, beyond.header("Content-Range"));

    const testkit::http_reply two = http_get(server.port(), "/_post/mdfiles.xml", {"Range: bytes=0-1,4-5"});
    EXPECT_EQ(200, two.status);
    EXPECT_EQ(list, two.body);
    EXPECT_EQ(0, server.stop());
}

TEST(ListOffsets, TheServersOffsetsStayInStepWithTheListsAfterEachUpdate)
{
    listed_site site(420);
    server_process server(site.path());
    const char* lists[] = {"_post/mdfiles.xml", "_post/archive.xml", "_post/c/mdfiles.xml", "_post/_tag/third.xml"};
    // The list and its offsets come from two requests, so call this only when no update is under
    // way. The list's ETag goes into the expected text, tying the offsets to that very version.
    const auto expect_in_step = [&](const std::string& when) {
        for (const char* list : lists) {
            const testkit::http_reply file = http_get(server.port(), std::string("/") + list);
            const testkit::http_reply offsets =
                http_get(server.port(), std::string("/list-offsets/") + list + ".offsets");
            EXPECT_EQ(200, offsets.status) << when << " " << list;
            EXPECT_EQ(expected_offsets(file.body, file.header("ETag")), offsets.body) << when << " " << list;
        }
    };
    expect_in_step("at the start");
    testkit::http_connection events(server.port());
    events.send_request("GET", "/events");
    // The stream has to be open before the first change, or its update event could be missed.
    ASSERT_TRUE(events.read_until(": connected\n\n", 10));
    const auto updated = [&] {
        // Without this, the event of an earlier update would satisfy the wait at once.
        events.received().clear();
        return events.read_until("event: update", 10);
    };
    // Each change moves the offsets of every list.
    site.post("_post/c/new.md", post_text(3, "third, a-longer-tag-than-before"));
    ASSERT_TRUE(updated());
    expect_in_step("after an addition");
    // Posts 0 and 3 are both multiples of 3, so the tag's list shrinks along with the others.
    fs::remove(site / "_post/c/p0.md");
    fs::remove(site / "_post/c/p3.md");
    ASSERT_TRUE(updated());
    expect_in_step("after two removals");

    EXPECT_EQ(404, http_get(server.port(), "/list-offsets/_post/class.xml.offsets").status);
    EXPECT_EQ(404, http_get(server.port(), "/list-offsets/_post/none.xml.offsets").status);
    EXPECT_EQ(404, http_get(server.port(), "/list-offsets/config.xml.offsets").status);
    // This list does have offsets, but the name lacks the .offsets ending.
    EXPECT_EQ(404, http_get(server.port(), "/list-offsets/_post/mdfiles.xml").status);
    EXPECT_EQ(0, server.stop());
}

} // namespace
