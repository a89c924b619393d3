// Search over HTTP end to end: the answer is the search.xml document that
// `mdindex search` writes (time line aside), nothing is written, and the
// searches beyond the cap are turned away.
#include "http_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace {

namespace fs = boost::filesystem;
using testkit::http_connection;
using testkit::http_get;
using testkit::server_process;

// The lines of a search.xml document without its <time> line.
std::string without_time_line(const std::string& document)
{
    std::string kept;
    for (const std::string& line : testkit::lines_of(document))
        if (line.find("<time>") == std::string::npos)
            kept += line + "\n";
    return kept;
}

std::string encode_component(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

void write_posts(const testkit::temp_site& site)
{
    site.post("_post/notes/linux/setup.md", "Setup\n> 2024-01-02\n> linux\nthe kernel configuration\n");
    site.post("_post/notes/a&b <c>.md", "Odd name\n> 2024-02-03\n> x\nabab and c++ & more\n");
    site.post("_post/recipes/bread.md", "Bread\n> 2023-05-06\n> baking\nflour, water\ncaf\xC3\xA9 au lait\n");
    site.post("_post/about.md", "About\n> 2022-01-01\n> site\nthe site 100% plain\n");
}

TEST(Search, AnswersTheDocumentMdindexSearchWritesForEachKeyword)
{
    testkit::temp_site site;
    write_posts(site);
    server_process server(site.path());
    struct row {
        const char* what;
        std::string keyword;
        bool invalid;
    };
    const row rows[] = {
        {"common literal", "the", false},
        {"no hit", "quasar", false},
        {"anchored", "^> 202[23]", false},
        {"bracket and star", "co[a-z]*ion", false},
        {"back-reference", "\\(ab\\)\\1", false},
        {"plus sign is a plus", "c++", false},
        {"ampersand and space", "abab and", false},
        {"percent sign", "100%", false},
        {"UTF-8 bytes", "caf\xC3\xA9", false},
        {"empty keyword", "", false},
        {"unclosed group", "\\(ab", true},
        {"bad interval", "a\\{1", true},
    };
    for (const row& r : rows) {
        const auto got = http_get(server.port(), "/search?q=" + encode_component(r.keyword));
        EXPECT_FALSE(fs::exists(site / "search.xml")) << r.what << ": the server wrote search.xml";
        const auto command = testkit::run_mdindex(site.path(), {"search", r.keyword});
        ASSERT_EQ(1, command.status) << r.what;
        const std::string expected = testkit::read_file(site / "search.xml");
        fs::remove(site / "search.xml");
        EXPECT_EQ(200, got.status) << r.what;
        EXPECT_EQ("application/xml; charset=utf-8", got.header("Content-Type")) << r.what;
        EXPECT_EQ("nosniff", got.header("X-Content-Type-Options")) << r.what;
        EXPECT_EQ(r.invalid ? "invalid" : "", got.header("X-Mdindex-Keyword")) << r.what;
        EXPECT_SAME_TEXT(without_time_line(expected), without_time_line(got.body)) << r.what;
        EXPECT_NE(std::string::npos, got.body.find("\t<time>")) << r.what;
    }
}

TEST(Search, AKeywordOver4KbOrNoKeywordIsRefused)
{
    testkit::temp_site site;
    write_posts(site);
    server_process server(site.path());
    EXPECT_EQ(200, http_get(server.port(), "/search?q=" + std::string(4096, 'a')).status);
    const auto too_long = http_get(server.port(), "/search?q=" + std::string(4097, 'a'));
    EXPECT_EQ(414, too_long.status);
    EXPECT_EQ("text/plain; charset=utf-8", too_long.header("Content-Type"));
    EXPECT_EQ(400, http_get(server.port(), "/search").status);
    EXPECT_EQ(400, http_get(server.port(), "/search?q=%zz").status);
}

TEST(Search, SearchesBeyondTheCapGet503WithRetryAfter)
{
    testkit::temp_site site;
    // Lines an odd number of letters long make the back-reference try every split: a slow search.
    std::string post = "Slow\n> 2024-01-01\n> x\n";
    for (int i = 0; i < 1500; ++i)
        post += std::string(199, 'a') + "c\n";
    site.post("_post/slow.md", post);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCHES=1"});
    const std::string slow = "/search?q=" + encode_component("^\\(a*\\)\\1c$");
    std::vector<std::unique_ptr<http_connection>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<http_connection>(server.port()));
    for (auto& client : clients)
        client->send_request("GET", slow);
    int answered = 0;
    int busy = 0;
    for (auto& client : clients) {
        const auto got = client->read_reply(false, 120);
        ASSERT_TRUE(got);
        if (got->status == 503) {
            ++busy;
            EXPECT_EQ("1", got->header("Retry-After"));
        } else {
            EXPECT_EQ(200, got->status);
            EXPECT_NE(std::string::npos, got->body.find("<num>0</num>"));
            ++answered;
        }
    }
    EXPECT_GE(answered, 1);
    EXPECT_GE(busy, 1);
    // The place is given back once a search ends.
    EXPECT_EQ(200, http_get(server.port(), "/search?q=Slow").status);
}

} // namespace
