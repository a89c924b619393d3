// The lines the programs write on standard error: every name in them shown
// so that a line stays one line and no byte of a name reaches the terminal
// as a control code, and the messages that tell a user what to do.
#include "http_client.hpp"
#include "io/report.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = testkit::fs;

// Counts line feeds, not pieces of text, so a last line without its line feed adds nothing. Where
// 1 is expected, a name's raw line feed let through would make it 2.
std::size_t line_count(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ShownName, QuotesOnlyNamesThatCannotBeShownAsTheyAre)
{
    struct row {
        const char* what;
        std::string name;
        std::string shown;
    };
    // The last column is the exact text, quotes included. Names holding a NUL are built with an
    // explicit length, since the plain constructor would stop at it. A NUL is written `\0`, but as
    // `\000` before a digit: `\01` would read as one octal escape. A name that begins with a quote
    // is itself quoted, or it would look like an already quoted one, while a quote further in
    // stays as it is. "a\xC2\x9B" and "31m" are separate literals because a hex escape swallows
    // every hex digit after it.
    const row rows[] = {
        {"plain path", "_post/a/b.md", "_post/a/b.md"},
        {"valid UTF-8 kept", "_post/caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80.md", "_post/caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80.md"},
        {"backslash and quote inside", "a\\b \"c\".md", "a\\b \"c\".md"},
        {"empty", "", ""},
        {"line feed", "a\nb", "\"a\\nb\""},
        {"named escapes", "\a\b\t\v\f\r", "\"\\a\\b\\t\\v\\f\\r\""},
        {"escape byte in octal", "x\x1b[2J", "\"x\\033[2J\""},
        {"DEL in octal", "\x7f", "\"\\177\""},
        {"NUL", std::string("a\0b", 3), "\"a\\0b\""},
        {"NUL before a digit", std::string("\0" "1", 2), "\"\\0001\""},
        {"invalid byte in hex", "\xFF.md", "\"\\xff.md\""},
        {"lead byte without its tail", "\xC3(", "\"\\xc3(\""},
        {"cut at the end", "\xF0\x9F\x98", "\"\\xf0\\x9f\\x98\""},
        {"overlong form", "\xC0\xAF", "\"\\xc0\\xaf\""},
        {"surrogate", "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        {"C1 control", "a\xC2\x9B" "31m", "\"a\\xc2\\x9b31m\""},
        {"starts with a quote", "\"a\".md", "\"\\\"a\\\".md\""},
        {"quote and backslash escaped once quoted", "\n\"\\", "\"\\n\\\"\\\\\""},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.shown, shown_name(r.name)) << r.what;
}

// Unlike shown_name, this quotes a plain name as well, and an empty one becomes two quotes instead
// of nothing.
TEST(QuotedName, AlwaysQuotes)
{
    EXPECT_EQ("\"a/b\"", quoted_name("a/b"));
    EXPECT_EQ("\"\"", quoted_name(""));
    EXPECT_EQ("\"a\\0b\"", quoted_name(std::string("a\0b", 3)));
}

// A post without a date is named in a warning; its name is whoever wrote it.
TEST(Messages, MdindexShowsHostilePostNamesOnOneLine)
{
    struct row {
        const char* what;
        std::string post; // below _post/
        // The quotes go round the whole path, "_post/" included, even when only one byte of it
        // needs an escape.
        std::string shown;
    };
    const row rows[] = {
        {"line feed", "c/a\nb.md", "\"_post/c/a\\nb.md\""},
        {"escape sequence", "c/\x1b[31mred.md", "\"_post/c/\\033[31mred.md\""},
        {"invalid UTF-8", "c/\xFF\xFE.md", "\"_post/c/\\xff\\xfe.md\""},
        {"control byte in a class", "a\tb/p.md", "\"_post/a\\tb/p.md\""},
        {"valid UTF-8", "c/\xE6\x97\xA5\xE8\xA8\x98.md", "_post/c/\xE6\x97\xA5\xE8\xA8\x98.md"},
    };
    for (const row& r : rows) {
        // A new site for each row: a post left from an earlier row would add its own warning, and
        // run.err is compared as a whole.
        testkit::temp_site site;
        // The text has a title line and nothing else, so the missing date is what brings the name
        // into a warning.
        site.post("_post/" + r.post, "# t\n");
        const testkit::run_result run = testkit::run_mdindex(site.path(), {"update"});
        EXPECT_EQ(1, run.status) << r.what;
        EXPECT_EQ("mdindex: " + r.shown + ": warning: no date in its header\n", run.err) << r.what;
        EXPECT_EQ(1u, line_count(run.out)) << r.what << ": " << run.out;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(0u, run.out.rfind("\xE6\x9B\xB4\xE6\x96\xB0\xE5\xAE\x8C\xE6\x88\x90", 0)) << r.what;
    }
}

TEST(Messages, ServeShowsHostileWordsOnOneLine)
{
    testkit::temp_dir scratch;
    // This folder is never made, so it fails as a root, and its name has both a line feed and a
    // byte that is not UTF-8.
    const std::string missing = (scratch.path() / "no\nroot\xFF").string();
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        {"unknown option", {"--fa\x1bst"}, "mdindex-serve: \"--fa\\033st\": unknown option (see --help)\n"},
        {"bad port", {"--port", "8\n0"}, "mdindex-serve: \"8\\n0\": not a port number (0 to 65535)\n"},
        {"missing root", {"--root", missing, "--port", "0"}, "mdindex-serve: " + shown_name(missing) + ": "},
    };
    for (const row& r : rows) {
        const testkit::run_result run = testkit::run_program(MDINDEX_SERVE_BINARY, scratch.path(), r.args);
        EXPECT_EQ(2, run.status) << r.what;
        EXPECT_EQ("", run.out) << r.what;
        // Only the start is compared, because the third row leaves the reason after the name open.
        // The line count that follows covers the rest of the text.
        EXPECT_EQ(0u, run.err.rfind(r.err, 0)) << r.what << ": " << run.err;
        EXPECT_EQ(1u, line_count(run.err)) << r.what << ": " << run.err;
    }
}

// A loopback port held by the test for its length.
struct held_port {
    // Set before the constructor body runs. Should socket fail, fd is -1, bind then fails too, and
    // the constructor throws.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned short port = 0;
    held_port()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The order matters: the address is zeroed, so bind is asked for port 0 and the system
        // picks a free one, and only then can getsockname tell which it is.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot hold a port");
        // The address keeps the port in network byte order.
        port = ntohs(address.sin_port);
    }
    ~held_port() { ::close(fd); }
};

TEST(Messages, ServeSaysWhatToDoWhenItCannotStart)
{
    testkit::temp_site site;
    testkit::temp_dir empty;
    // Lives to the end of the test, so the port is still taken when the first row starts the
    // server.
    held_port taken;
    const std::string root = site.path().string();
    const std::string port = std::to_string(taken.port);
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    // Each row has one cause of failure: the first has a good root, and the other two use port 0,
    // which cannot clash. `empty` exists but has no config.xml, so it gets another message than a
    // folder that is not there.
    const row rows[] = {
        {"port in use", {"--root", root, "--port", port},
         "mdindex-serve: 127.0.0.1:" + port + ": Address already in use; `--port 0` takes a free port\n"},
        {"missing root", {"--root", root + "/none", "--port", "0"},
         "mdindex-serve: " + root + "/none: no such folder; `mdindex-new` makes a starter site in it\n"},
        {"no config.xml", {"--root", empty.path().string(), "--port", "0"},
         "mdindex-serve: " + empty.path().string() +
             ": not a site root: it needs config.xml (`mdindex-new` makes a starter site in a new or empty folder)\n"},
    };
    for (const row& r : rows) {
        const testkit::run_result run = testkit::run_program(MDINDEX_SERVE_BINARY, site.path(), r.args);
        EXPECT_EQ(2, run.status) << r.what;
        EXPECT_EQ("", run.out) << r.what;
        EXPECT_EQ(r.err, run.err) << r.what;
    }
}

TEST(Messages, ServeLogShowsARequestTargetOfInvalidUtf8Quoted)
{
    testkit::temp_site site;
    testkit::server_process server(site.path(), {"--log", "--no-watch"});
    testkit::http_get(server.port(), "/\xFF\xFE");
    // The log is read after the server has ended, so the request's line is not looked for too
    // early.
    server.stop();
    EXPECT_NE(std::string::npos, server.errors().find("mdindex-serve: \"/\\xff\\xfe\": GET ")) << server.errors();
}

TEST(Messages, UnknownConfigElementsGetOneWarningEach)
{
    struct row {
        const char* what;
        std::string inside; // the text inside <config>
        // 2 when the run fails for want of an address, 1 for the rows that only warn or say
        // nothing.
        int status;
        std::string err;
    };
    const std::string url = "<url>https://a.example/</url>";
    // <titel> and <ulr> are near a known name and get a suggestion; <theme> is near none, so the
    // known names are listed instead, once for its two uses. With the address misspelt the warning
    // comes before the error. The first row also shows that a comment and the version attribute on
    // <config> pass in silence.
    const row rows[] = {
        {"known elements, a comment and an attribute", url + "<title>T</title><lang>en</lang><!-- note -->", 1, ""},
        {"a misspelt title", url + "<titel>T</titel>", 1,
         "mdindex: config.xml: warning: <titel> inside <config> is read by no program (a typo of <title>?)\n"},
        {"the address misspelt", "<ulr>https://a.example/</ulr>", 2,
         "mdindex: config.xml: warning: <ulr> inside <config> is read by no program (a typo of <url>?)\n"
         "mdindex: config.xml: no <url> element inside <config>\n"},
        {"an element named twice, like no known one", url + "<theme>a</theme><theme>b</theme>", 1,
         "mdindex: config.xml: warning: <theme> inside <config> is read by no program; known are <url> <title> "
         "<lang>\n"},
    };
    for (const row& r : rows) {
        testkit::temp_site site;
        testkit::write_file(site / "config.xml", "<config version=\"1\">" + r.inside + "</config>\n");
        // The post has its date, so no warning about it mixes with those about config.xml.
        site.post("_post/c/p.md", "# p\n> 2020-01-01\n> t\n");
        const testkit::run_result run = testkit::run_mdindex(site.path(), {"update"});
        EXPECT_EQ(r.status, run.status) << r.what;
        EXPECT_EQ(r.err, run.err) << r.what;
    }
}

} // namespace
