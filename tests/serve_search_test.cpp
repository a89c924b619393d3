// Search over HTTP end to end: the answer is the search.xml document that
// `mdindex search` writes (time line aside), nothing is written, the
// searches beyond the cap are turned away, a search over its processor
// time or memory budget, or whose client went away, is stopped; the hits
// from the N-th on come as they are found, and a keyword asked for again is
// not searched again.
#include "io/memory_budget.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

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
    // A budget far above what the slow searches take, even under the sanitizers: this is about the cap.
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCHES=1", "MDINDEX_SERVE_SEARCH_MS=60000"});
    // Four keywords, all slow, none the same: one keyword asked twice is one search.
    const char* slow[] = {"^\\(a*\\)\\1c$", "^\\(a*\\)\\1\\(c\\)$", "^\\(a*\\)\\1[c]$", "^\\(a*\\)\\1c\\{1\\}$"};
    std::vector<std::unique_ptr<http_connection>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<http_connection>(server.port()));
    for (int i = 0; i < 4; ++i)
        clients[i]->send_request("GET", "/search?q=" + encode_component(slow[i]));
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

// The memory budgets are not set under the sanitizers (see memory_budget.hpp).
constexpr bool sanitized = built_with_shadow_memory;

// Back-references over nested stars: regexec tries every split of each line,
// which on sixty posts of prose takes minutes.
const std::string costly_keyword = "\\(\\(.\\)*\\)*\\1\\2t";

void write_prose_posts(const testkit::temp_site& site)
{
    const char* const words[] = {"alpha", "beta", "gamma", "delta", "words", "more"};
    unsigned seed = 7;
    for (int p = 0; p < 60; ++p) {
        std::string text = "# t\n> 2024-01-01\n> x\n";
        for (int line = 0; line < 5; ++line) {
            for (int w = 0; w < 30; ++w) {
                seed = seed * 1103515245u + 12345u;
                text += std::string(w == 0 ? "" : " ") + words[(seed >> 16) % 6];
            }
            text += "\n";
        }
        site.post("_post/p" + std::to_string(p) + ".md", text);
    }
    site.post("_post/needle.md", "# t\n> 2024-01-01\n> x\nthe needle\n");
}

TEST(Search, ASearchOverItsTimeIsStoppedWith503WhileOthersAreServed)
{
    testkit::temp_site site;
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=300", "MDINDEX_SERVE_SEARCHES=4"});
    http_connection costly(server.port());
    costly.send_request("GET", "/search?q=" + encode_component(costly_keyword));
    for (int i = 0; i < 3; ++i) {
        const auto cheap = http_get(server.port(), "/search?q=needle");
        EXPECT_EQ(200, cheap.status);
        EXPECT_NE(std::string::npos, cheap.body.find("<item>_post/needle.md</item>")) << cheap.body;
    }
    const auto stopped = costly.read_reply(false, 30);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(503, stopped->status);
    EXPECT_EQ("5", stopped->header("Retry-After"));
    EXPECT_EQ(std::string::npos, stopped->body.find("<num>")) << "a stopped search is no empty result";
}

// A costly search holds the first walk until its client hangs up; the searches
// asked for meanwhile share the next walk, and each answer is the document
// `mdindex search` writes for its keyword, an invalid keyword's too.
TEST(Search, SearchesAskedDuringAWalkShareTheNextOneEachWithItsOwnDocument)
{
    testkit::temp_site site;
    write_posts(site);
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000", "MDINDEX_SERVE_SEARCHES=8"});
    const std::vector<std::string> keywords = {"the", "c++", "caf\xC3\xA9", "needle\\|alpha beta", "\\(ab", "quasar"};
    std::vector<std::unique_ptr<http_connection>> clients;
    {
        http_connection costly(server.port());
        costly.send_request("GET", "/search?q=" + encode_component(costly_keyword));
        EXPECT_FALSE(costly.read_reply(false, 0.3)) << "the costly search answered at once";
        for (std::size_t i = 0; i < keywords.size(); ++i) {
            clients.push_back(std::make_unique<http_connection>(server.port()));
            clients.back()->send_request("GET", "/search?q=" + encode_component(keywords[i]) + (i % 2 ? "&from=0" : ""));
        }
        EXPECT_FALSE(clients.front()->read_reply(false, 0.3)) << "a search did not wait for the walk going on";
    }
    std::set<std::string> walks;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        const auto got = clients[i]->read_reply(false, 60);
        ASSERT_TRUE(got) << keywords[i];
        EXPECT_EQ(200, got->status) << keywords[i];
        walks.insert(got->header("X-Mdindex-Search-Walk"));
        ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"search", keywords[i]}).status);
        const std::string expected = testkit::read_file(site / "search.xml");
        fs::remove(site / "search.xml");
        if (i % 2 == 0) {
            EXPECT_SAME_TEXT(without_time_line(expected), without_time_line(got->body)) << keywords[i];
        } else {
            // The streamed form: the same item lines, the count after them.
            for (const std::string& line : testkit::lines_of(expected))
                if (line.find("<item>") != std::string::npos || line.find("<num>") != std::string::npos)
                    EXPECT_NE(std::string::npos, got->body.find(line + "\n")) << keywords[i] << ": " << line;
        }
    }
    EXPECT_EQ(1u, walks.size());
    EXPECT_NE("", *walks.begin());
}

// A costly keyword in a walk with others makes the walk run out of its
// budget: the others are searched for again, each alone, and answered as if
// they had been alone from the start; the costly one is stopped with 503.
TEST(Search, ACostlyKeywordInAWalkWithOthersCostsThemOnlyTime)
{
    testkit::temp_site site;
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=300", "MDINDEX_SERVE_SEARCHES=8"});
    // The first walk, costly alone; the next one for a costly keyword and two cheap ones.
    http_connection first(server.port());
    first.send_request("GET", "/search?q=" + encode_component(costly_keyword));
    http_connection costly(server.port());
    costly.send_request("GET", "/search?q=" + encode_component(costly_keyword + "\\|zq"));
    http_connection needle(server.port());
    needle.send_request("GET", "/search?q=needle&from=0");
    http_connection none(server.port());
    none.send_request("GET", "/search?q=quasar");
    for (http_connection* stopped : {&first, &costly}) {
        const auto got = stopped->read_reply(false, 60);
        ASSERT_TRUE(got);
        EXPECT_EQ(503, got->status);
    }
    const auto found = needle.read_reply(false, 60);
    ASSERT_TRUE(found);
    EXPECT_EQ(200, found->status);
    EXPECT_NE(std::string::npos, found->body.find("\t\t<item>_post/needle.md</item>\n\t</mdfile>\n\t<num>1</num>"))
        << found->body;
    const auto missed = none.read_reply(false, 60);
    ASSERT_TRUE(missed);
    EXPECT_EQ(200, missed->status);
    EXPECT_NE(std::string::npos, missed->body.find("\t<num>0</num>")) << missed->body;
}

// A walk going on four times as long as the last one is held up: a search
// asked for while it goes on waits that long at most, then walks beside it.
TEST(Search, ASearchWaitsForAWalkHeldUpByACostlyKeywordOnlyAWhile)
{
    testkit::temp_site site;
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000"});
    EXPECT_EQ(200, http_get(server.port(), "/search?q=needle").status);
    http_connection costly(server.port());
    costly.send_request("GET", "/search?q=" + encode_component(costly_keyword));
    // Within the 100 ms a walk is waited for at least, the costly walk is on its way.
    ::usleep(30000);
    http_connection cheap(server.port());
    cheap.send_request("GET", "/search?q=alpha%5C%7Cneedle");
    const auto got = cheap.read_reply(false, 20);
    ASSERT_TRUE(got) << "the search waited for the costly one";
    EXPECT_EQ(200, got->status);
    EXPECT_NE(std::string::npos, got->body.find("<item>_post/needle.md</item>"));
    EXPECT_FALSE(costly.read_reply(false, 0.1)) << "the costly search is over already: nothing was held up";
}

// A walk read for pages goes on after its reader has gone, for the pages
// he may ask for later; it holds up no search asked for meanwhile (before any
// walk has ended, one is waited for as long as a search's budget).
TEST(Search, ASearchWaitsForNoWalkThatNoRequestReadsAnyMore)
{
    testkit::temp_site site;
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000"});
    {
        http_connection costly(server.port());
        costly.send_request("GET", "/search?q=" + encode_component(costly_keyword) + "&from=0");
        EXPECT_FALSE(costly.read_reply(false, 0.3)) << "the costly search answered at once";
    }
    http_connection cheap(server.port());
    cheap.send_request("GET", "/search?q=needle");
    const auto got = cheap.read_reply(false, 20);
    ASSERT_TRUE(got) << "the search waited for the walk its reader had left";
    EXPECT_EQ(200, got->status);
    EXPECT_NE(std::string::npos, got->body.find("<item>_post/needle.md</item>"));
}

// The processes a server's threads started, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        // A thread may end meanwhile: its file is then gone.
        std::ifstream listed((task.path() / "children").string());
        for (pid_t child; listed >> child;)
            children.push_back(child);
    }
    return children;
}

bool is_running(pid_t pid)
{
    const fs::path status = "/proc/" + std::to_string(pid) + "/status";
    if (!fs::exists(status))
        return false;
    const std::string text = testkit::read_file(status);
    return text.find("\nState:\tZ") == std::string::npos && text.find("\nState:\tX") == std::string::npos;
}

// Polls `holds` every 0.1 s for up to `seconds`.
bool comes_true(const std::function<bool()>& holds, int seconds = 10)
{
    for (int attempt = 0; attempt < 10 * seconds; ++attempt) {
        if (holds())
            return true;
        ::usleep(100000);
    }
    return holds();
}

// A search child left behind would read the posts on for its whole budget.
TEST(Search, ASearchChildEndsWithItsServer)
{
    testkit::temp_site site;
    write_prose_posts(site);
    std::vector<pid_t> children;
    {
        server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000"});
        http_connection costly(server.port());
        costly.send_request("GET", "/search?q=" + encode_component(costly_keyword));
        // The child is seen from its fork on, before it runs the search program.
        const auto runs_the_search = [&] {
            children = children_of(server.pid());
            return children.size() == 1 &&
                   testkit::read_file("/proc/" + std::to_string(children[0]) + "/cmdline").find("--search-child") !=
                       std::string::npos;
        };
        ASSERT_TRUE(comes_true(runs_the_search, 5)) << children.size() << " children, none the search child";
        server.stop();
    }
    EXPECT_TRUE(comes_true([&] { return !is_running(children[0]); }, 5))
        << "the search child " << children[0] << " runs on";
}

// The nice values of a process's threads, from /proc.
std::set<int> thread_nice_values(pid_t pid)
{
    std::set<int> values;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream file((task.path() / "stat").string());
        std::string stat;
        if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int f = 3; f < 19 && fields >> field;)
            ++f;
        int nice = 0;
        if (fields >> nice)
            values.insert(nice);
    }
    return values;
}

// A walk read for pages goes on once its reader has gone, behind every other
// process; read again, it runs as before (the tests run as the superuser,
// who may raise a priority again).
TEST(Search, AWalkNoOneReadsGivesWayUntilItIsReadAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser may raise a priority again";
    testkit::temp_site site;
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000"});
    const std::string address = "/search?q=" + encode_component(costly_keyword) + "&from=0";
    std::vector<pid_t> children;
    {
        http_connection costly(server.port());
        costly.send_request("GET", address);
        ASSERT_TRUE(comes_true([&] { return (children = children_of(server.pid())).size() == 1; }));
        EXPECT_EQ(std::set<int>{0}, thread_nice_values(children[0]));
    }
    EXPECT_TRUE(comes_true([&] { return thread_nice_values(children[0]) == std::set<int>{19}; }))
        << "the walk no one reads did not give way";
    http_connection again(server.port());
    again.send_request("GET", address);
    EXPECT_TRUE(comes_true([&] { return thread_nice_values(children[0]) == std::set<int>{0}; }))
        << "the walk read again still gives way";
    EXPECT_EQ(children, children_of(server.pid())) << "the page was searched for anew";
}

// One search at a time and a budget of a minute: only the end of the first
// search, on its client's leaving, lets the next one in.
TEST(Search, AClientThatHangsUpTakesItsSearchWithIt)
{
    testkit::temp_site site;
    write_prose_posts(site);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000", "MDINDEX_SERVE_SEARCHES=1"});
    {
        http_connection costly(server.port());
        costly.send_request("GET", "/search?q=" + encode_component(costly_keyword));
        EXPECT_FALSE(costly.read_reply(false, 0.3)) << "the costly search answered at once";
    }
    int status = 0;
    comes_true([&] { return (status = http_get(server.port(), "/search?q=needle").status) == 200; }, 2);
    EXPECT_EQ(200, status) << "the search of the client that left still holds its place";
}

// regexec on a 1 MB line with back-references grows without bound: under the
// search's memory budget, or a limit on the whole server, it is stopped, and
// the answer is 503, never a document with no hits.
TEST(Search, AMatcherOutOfMemoryIs503AndTheServerGoesOn)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a memory limit";
    testkit::temp_site site;
    site.post("_post/long.md", "# t\n> d\n> a\n" + std::string(1 << 20, 'a') + "t\n");
    struct row {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> launcher;
    };
    const row rows[] = {
        {"a 64 MB search budget", {"MDINDEX_SERVE_SEARCH_MB=64", "MDINDEX_SERVE_SEARCH_MS=30000"}, {}},
        {"a 300 MB address space for the server", {"MDINDEX_SERVE_SEARCH_MS=30000"}, {"prlimit", "--as=300000000"}},
    };
    for (const row& r : rows) {
        server_process server(site.path(), {"--no-watch"}, r.env, r.launcher);
        const auto stopped = http_get(server.port(), "/search?q=" + encode_component(costly_keyword));
        EXPECT_EQ(503, stopped.status) << r.what << ": " << stopped.body;
        const auto plain = http_get(server.port(), "/search?q=aat");
        EXPECT_EQ(200, plain.status) << r.what;
        EXPECT_NE(std::string::npos, plain.body.find("<item>_post/long.md</item>")) << r.what;
        EXPECT_EQ(0, server.stop()) << r.what;
    }
}

// The streamed answer that search.xml's hits from the `from`-th on make:
// the same item lines, the count and the time after them.
std::string streamed_form(const std::string& search_xml, std::size_t from)
{
    std::string items;
    std::size_t count = 0;
    for (const std::string& line : testkit::lines_of(search_xml))
        if (line.rfind("\t\t<item>", 0) == 0 && count++ >= from)
            items += line + "\n";
    return "<data>\n\t<mdfile>\n" + items + "\t</mdfile>\n\t<num>" + std::to_string(count) + "</num>\n</data>\n";
}

TEST(Search, TheHitsFromTheNthOnComeAsTheSameItemLinesWithTheCountAfterThem)
{
    testkit::temp_site site;
    write_posts(site);
    server_process server(site.path());
    for (const std::string keyword : {"the", "quasar", "^> 202[23]", "", "\\(ab"}) {
        ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"search", keyword}).status);
        const std::string expected = testkit::read_file(site / "search.xml");
        fs::remove(site / "search.xml");
        const std::size_t hits = testkit::lines_of(expected).size() - 6; // beside the head and the end
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}, hits, hits + 3}) {
            const std::string target = "/search?q=" + encode_component(keyword) + "&from=" + std::to_string(from);
            const auto got = http_get(server.port(), target);
            EXPECT_EQ(200, got.status) << target;
            EXPECT_EQ("chunked", got.header("Transfer-Encoding")) << target;
            EXPECT_EQ("application/xml; charset=utf-8", got.header("Content-Type")) << target;
            EXPECT_EQ(keyword == "\\(ab" ? "invalid" : "", got.header("X-Mdindex-Keyword")) << target;
            EXPECT_SAME_TEXT(streamed_form(expected, from), without_time_line(got.body)) << target;
            EXPECT_NE(std::string::npos, got.body.find("\t<time>")) << target;
        }
    }
    // An HTTP/1.0 client gets the same bytes, unchunked, to the end of the connection.
    http_connection old(server.port());
    old.send("GET /search?q=the&from=0 HTTP/1.0\r\n\r\n");
    const auto got = old.read_reply();
    ASSERT_TRUE(got);
    EXPECT_EQ("", got->header("Transfer-Encoding"));
    EXPECT_EQ(http_get(server.port(), "/search?q=the&from=0").body, got->body);
    EXPECT_EQ(400, http_get(server.port(), "/search?q=the&from=-1").status);
    EXPECT_EQ(400, http_get(server.port(), "/search?q=the&from=99999999999").status);
}

// A search asked for just after a walk began does not wait for all of it:
// the walk begins again with it, and each keyword still gets the document
// it would have got alone, a streamed one too, whose first bytes came from
// the walk stopped.
TEST(Search, ASearchAskedJustAfterAWalkBeganJoinsItFromTheStart)
{
    testkit::temp_site site;
    write_posts(site);
    std::string post = "Slow\n> 2024-01-01\n> x\n";
    for (int i = 0; i < 800; ++i)
        post += std::string(199, 'a') + "c\n";
    site.post("_post/slow.md", post);
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCH_MS=60000", "MDINDEX_SERVE_SEARCHES=8"});
    // No line matches: regexec tries every way to halve each line's a's.
    const std::string slow = "^\\(a*\\)\\1c$";
    // The first walk takes the slow post's time, so the next one's first half lasts as long.
    EXPECT_EQ(200, http_get(server.port(), "/search?q=" + encode_component(slow)).status);
    const std::vector<std::pair<std::string, bool>> asked = {{slow + "\\|zq", true}, {"the", false}, {"c++", true}};
    std::vector<std::unique_ptr<http_connection>> clients;
    for (const auto& [keyword, streamed] : asked) {
        clients.push_back(std::make_unique<http_connection>(server.port()));
        clients.back()->send_request("GET", "/search?q=" + encode_component(keyword) + (streamed ? "&from=0" : ""));
        // The slow one first: a cheap walk would be over before the others came.
        if (clients.size() == 1)
            ::usleep(20000);
    }
    std::set<std::string> walks;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& [keyword, streamed] = asked[i];
        const auto got = clients[i]->read_reply(false, 120);
        ASSERT_TRUE(got) << keyword;
        EXPECT_EQ(200, got->status) << keyword;
        walks.insert(got->header("X-Mdindex-Search-Walk"));
        ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"search", keyword}).status);
        const std::string expected = testkit::read_file(site / "search.xml");
        fs::remove(site / "search.xml");
        EXPECT_SAME_TEXT(streamed ? streamed_form(expected, 0) : without_time_line(expected), without_time_line(got->body))
            << keyword;
    }
    EXPECT_EQ(1u, walks.size()) << "a search waited for the walk going on";
}

TEST(Search, OneKeywordAskedSeveralTimesAtOnceIsSearchedOnceUntilAPostChanges)
{
    testkit::temp_site site;
    std::string post = "Slow\n> 2024-01-01\n> x\n";
    for (int i = 0; i < 1500; ++i)
        post += std::string(199, 'a') + "c\n";
    site.post("_post/slow.md", post);
    // One search at a time: a second search of the keyword would be turned away.
    server_process server(site.path(), {}, {"MDINDEX_SERVE_SEARCHES=1", "MDINDEX_SERVE_SEARCH_MS=60000"});
    const std::string keyword = "/search?q=" + encode_component("^\\(a*\\)\\1c$\\|^Slow");
    std::vector<std::unique_ptr<http_connection>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<http_connection>(server.port()));
    for (int i = 0; i < 4; ++i)
        clients[i]->send_request("GET", keyword + (i % 2 == 0 ? "" : "&from=0"));
    std::set<std::string> runs;
    for (auto& client : clients) {
        const auto got = client->read_reply(false, 120);
        ASSERT_TRUE(got);
        EXPECT_EQ(200, got->status);
        EXPECT_NE(std::string::npos, got->body.find("<item>_post/slow.md</item>"));
        runs.insert(got->header("X-Mdindex-Search-Run"));
    }
    EXPECT_EQ(1u, runs.size());
    EXPECT_NE("", *runs.begin());
    // A later page is read from the same run.
    EXPECT_EQ(*runs.begin(), http_get(server.port(), keyword + "&from=1").header("X-Mdindex-Search-Run"));
    // Once a post changes, the keyword is searched again and finds the change.
    http_connection events(server.port());
    events.send_request("GET", "/events");
    ASSERT_TRUE(events.read_until(": connected\n\n", 10));
    site.post("_post/other.md", "Slow too\n> 2024-01-01\n> x\n");
    ASSERT_TRUE(events.read_until("event: update", 10));
    const auto again = http_get(server.port(), keyword);
    EXPECT_NE(*runs.begin(), again.header("X-Mdindex-Search-Run"));
    EXPECT_NE(std::string::npos, again.body.find("<item>_post/other.md</item>"));
}

} // namespace
