// The preview server end to end over loopback: the files it serves and their
// types, revalidation, the paths it refuses, the request limits, idle and
// concurrent connections, and its command line.
#include "http_client.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using testkit::http_connection;
using testkit::http_get;
using testkit::server_process;

// With no script-src, scripts fall under default-src 'self': files from the site run and inline
// scripts do not. base-uri and frame-ancestors do not fall back to default-src, so they have to be
// named. The tests compare the whole header, so a change in the order of the parts fails them too.
const std::string html_policy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
// A bare sandbox gives the page an origin of its own and turns scripts off, so a page or SVG among
// the site's files cannot act as the preview. Inline styles and images stay allowed, so that it
// still looks right.
const std::string site_file_policy = "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

// A site root with one file of each kind, and a front end folder beside it.
struct served_site {
    // temp_site brings config.xml with it, which is why /config.xml can be fetched although the
    // constructor does not write it.
    testkit::temp_site site;
    testkit::temp_dir web;
    served_site()
    {
        site.post("_post/notes/a.md", "a\n> 2024-01-02\n> linux\nbody\n");
        testkit::write_file(site / "_post/mdfiles.xml", "<data>\n</data>");
        testkit::write_file(site / "sitemap.xml", "<urlset/>");
        fs::create_directories(site / "images");
        // The length is given because the text holds NUL bytes: without it the string would end
        // after the 8 bytes before the first NUL.
        testkit::write_file(site / "images/x.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
        testkit::write_file(site / "images/y.jpeg", "jpeg");
        testkit::write_file(site / "notes.txt", "text\n");
        // The script here and the one in z.svg make these the files for which the sandbox policy
        // matters.
        testkit::write_file(site / "page.html", "<script>alert(1)</script>\n");
        testkit::write_file(site / "images/z.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>\n");
        testkit::write_file(site / "data.bin", std::string("\0\1\2", 3));
        fs::create_directories(site / "assets");
        // The same name exists in the front end with other content, so the body shows which folder
        // was asked first. site-only.css exists only here and tests the way back to the site's own
        // files.
        testkit::write_file(site / "assets/app.js", "site's own app.js\n");
        testkit::write_file(site / "assets/site-only.css", "p {}\n");
        fs::create_directories(web / "assets");
        testkit::write_file(web / "index.html", "<!DOCTYPE html><title>front</title>\n");
        testkit::write_file(web / "assets/app.js", "export const front = 1;\n");
    }
    // A NAME=value entry for the environment list that server_process takes as its third argument.
    std::string web_env() const { return "MDINDEX_WEB_DIR=" + web.path().string(); }
};

TEST(StaticFiles, EachKindIsServedWholeWithItsTypeAndValidators)
{
    served_site fixture;
    // The fixture is declared before the server, so the server is gone before its folders are
    // removed.
    server_process server(fixture.site.path(), {}, {fixture.web_env()});
    struct row {
        std::string target;
        fs::path file;
        std::string type;
    };
    const fs::path& root = fixture.site.path();
    const fs::path& web = fixture.web.path();
    // Each target is paired with the file whose bytes must come back. /assets/app.js exists in
    // both folders and has to come from the front end, while /assets/site-only.css is found in the
    // site.
    const row rows[] = {
        {"/", web / "index.html", "text/html; charset=utf-8"},
        {"/index.html", web / "index.html", "text/html; charset=utf-8"},
        {"/assets/app.js", web / "assets/app.js", "text/javascript; charset=utf-8"},
        {"/assets/site-only.css", root / "assets/site-only.css", "text/css; charset=utf-8"},
        {"/_post/mdfiles.xml", root / "_post/mdfiles.xml", "application/xml; charset=utf-8"},
        {"/sitemap.xml", root / "sitemap.xml", "application/xml; charset=utf-8"},
        {"/_post/notes/a.md", root / "_post/notes/a.md", "text/markdown; charset=utf-8"},
        {"/images/x.png", root / "images/x.png", "image/png"},
        {"/images/y.jpeg", root / "images/y.jpeg", "image/jpeg"},
        {"/notes.txt", root / "notes.txt", "text/plain; charset=utf-8"},
        {"/page.html", root / "page.html", "text/html; charset=utf-8"},
        {"/images/z.svg", root / "images/z.svg", "image/svg+xml"},
        {"/data.bin", root / "data.bin", "application/octet-stream"},
        {"/config.xml", root / "config.xml", "application/xml; charset=utf-8"},
    };
    for (const row& r : rows) {
        const testkit::http_reply got = http_get(server.port(), r.target);
        EXPECT_EQ(200, got.status) << r.target;
        EXPECT_EQ(r.type, got.header("Content-Type")) << r.target;
        EXPECT_EQ(testkit::read_file(r.file), got.body) << r.target;
        EXPECT_EQ("nosniff", got.header("X-Content-Type-Options")) << r.target;
        // no-cache lets a browser keep a copy but makes it ask again before each use, so an edit
        // shows at once. The tag and date checked next are what it asks with.
        EXPECT_EQ("no-cache", got.header("Cache-Control")) << r.target;
        EXPECT_NE("", got.header("ETag")) << r.target;
        EXPECT_NE("", got.header("Last-Modified")) << r.target;
        // The front end's page runs as the site; every file of the site itself runs nothing.
        const bool front_end = r.file.string().rfind(web.string(), 0) == 0;
        // Three cases: a file of the site gets the sandbox policy whatever its type, a front end
        // page gets the page policy, and other front end files such as app.js get no policy, which
        // reads as "". So /page.html is sandboxed although it is text/html like /index.html.
        EXPECT_EQ(!front_end ? site_file_policy : r.type.rfind("text/html", 0) == 0 ? html_policy : "",
                  got.header("Content-Security-Policy"))
            << r.target;

        // HEAD goes over a connection of its own, so that anything arriving after its headers can
        // only belong to this answer.
        http_connection head(server.port());
        head.send_request("HEAD", r.target);
        const auto headers = head.read_reply(true);
        ASSERT_TRUE(headers) << r.target;
        EXPECT_EQ(200, headers->status) << r.target;
        EXPECT_EQ(std::to_string(got.body.size()), headers->header("Content-Length")) << r.target;
        EXPECT_EQ(got.header("ETag"), headers->header("ETag")) << r.target;
        // A second read has to come up empty: body bytes sent by mistake would be waiting on the
        // connection. Each row spends up to 0.2 seconds on this.
        EXPECT_FALSE(head.read_reply(true, 0.2)) << r.target << ": HEAD sent a body";
    }
    EXPECT_EQ(0, server.stop());
}

TEST(StaticFiles, TheSiteAddressIsABuiltInPageWithoutAFrontEnd)
{
    testkit::temp_site site;
    // The folder exists but is empty, so there is no index.html to serve at "/".
    testkit::temp_dir empty_web;
    server_process server(site.path(), {}, {"MDINDEX_WEB_DIR=" + empty_web.path().string()});
    const auto got = http_get(server.port(), "/");
    EXPECT_EQ(200, got.status);
    EXPECT_EQ("text/html; charset=utf-8", got.header("Content-Type"));
    EXPECT_EQ(html_policy, got.header("Content-Security-Policy"));
    // The links are relative, without a leading slash, and the search takes in the quotes, so a
    // longer address that only ends the same does not count.
    for (const char* link : {"_post/class.xml", "_post/archive.xml", "_post/mdfiles.xml", "_post/tag.xml", "sitemap.xml"})
        EXPECT_NE(std::string::npos, got.body.find(std::string("href=\"") + link + "\"")) << link;
    // Only the page itself is built in: a front end's assets are not found when there is no front
    // end.
    EXPECT_EQ(404, http_get(server.port(), "/assets/app.js").status);
}

TEST(StaticFiles, AKnownVersionIsAnswered304AndAChangedOne200)
{
    testkit::temp_site site;
    site.post("_post/a.md", "one\n");
    server_process server(site.path());
    const auto first = http_get(server.port(), "/_post/a.md");
    // The rows below send this answer's tag and date back, so without a good first answer they
    // would test nothing.
    ASSERT_EQ(200, first.status);
    const std::string tag = first.header("ETag");
    const std::string modified = first.header("Last-Modified");

    // Each row alone has to be enough for a 304: the tag by itself, in a list, in its weak form,
    // or the date without any tag.
    const std::vector<std::pair<const char*, std::vector<std::string>>> unchanged = {
        {"same tag", {"If-None-Match: " + tag}},
        {"tag among others", {"If-None-Match: \"other\", " + tag}},
        {"weak form of the tag", {"If-None-Match: W/" + tag}},
        {"not modified since", {"If-Modified-Since: " + modified}},
    };
    for (const auto& [what, headers] : unchanged) {
        const auto got = http_get(server.port(), "/_post/a.md", headers);
        EXPECT_EQ(304, got.status) << what;
        EXPECT_EQ("", got.body) << what;
        // A 304 repeats the tag, so that the client knows which of its copies is still good.
        EXPECT_EQ(tag, got.header("ETag")) << what;
        EXPECT_EQ("nosniff", got.header("X-Content-Type-Options")) << what;
    }
    EXPECT_EQ(200, http_get(server.port(), "/_post/a.md", {"If-None-Match: \"other\""}).status);
    // The file was changed long after 1970, so this date has to bring the whole file again.
    EXPECT_EQ(200, http_get(server.port(), "/_post/a.md", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}).status);

    // The edit takes the file from 4 to 12 bytes, so the two versions differ in length and not
    // just in time, which may be too coarse to tell two quick writes apart.
    site.post("_post/a.md", "one, edited\n");
    const auto changed = http_get(server.port(), "/_post/a.md", {"If-None-Match: " + tag});
    EXPECT_EQ(200, changed.status);
    EXPECT_EQ("one, edited\n", changed.body);
    EXPECT_NE(tag, changed.header("ETag"));
}

TEST(RefusedPaths, NothingOutsideTheRootHiddenOrThroughALinkIsServed)
{
    testkit::temp_dir outside;
    testkit::write_file(outside / "secret.md", "secret\n");
    testkit::temp_site site;
    site.post("_post/a.md", "visible\n");
    // The name has a leading dot and does not end in .md, so being in _post does not open it the
    // way it does for a hidden post.
    site.post("_post/.mdindex-1-1.tmp", "half an index\n");
    // This one ends in .md but lies outside _post, so it stays hidden as well.
    testkit::write_file(site / ".hidden.md", "hidden\n");
    fs::create_directories(site / ".git");
    testkit::write_file(site / ".git/config", "hidden\n");
    fs::create_symlink(outside.path(), site / "out");
    // The link has a post's name and place, so only where it leads can get it refused.
    fs::create_symlink(outside / "secret.md", site / "_post/leak.md");
    // A post linked inside the root is served (the index lists it); any other link is not.
    fs::create_symlink(site / "_post/a.md", site / "_post/inner-link.txt");
    // The last part of the outside folder's path, for the rows that climb with dot dot and then
    // name a folder to go down into.
    const std::string outside_name = outside.path().filename().string();
    // Without a front end the answer is plain text; with one, its 404.html: the same for every row.
    testkit::temp_dir empty_web;
    server_process server(site.path(), {}, {"MDINDEX_WEB_DIR=" + empty_web.path().string()});
    // Shows that the server does serve this site, so the 404s below are refusals and not a server
    // that finds nothing at all.
    ASSERT_EQ(200, http_get(server.port(), "/_post/a.md").status);
    testkit::temp_dir web;
    const std::string page = "<!DOCTYPE html><title>not here</title>\n";
    testkit::write_file(web / "index.html", "<!DOCTYPE html><title>front</title>\n");
    testkit::write_file(web / "404.html", page);
    // A second server on the same root, differing only in its front end, so that each row can be
    // put to both.
    server_process with_front_end(site.path(), {}, {"MDINDEX_WEB_DIR=" + web.path().string()});

    // The targets name real files wherever they can, since a 404 for a file that does not exist
    // would prove little. The missing file is there for comparison: it must look just like the
    // refused ones.
    const std::pair<const char*, std::string> rows[] = {
        {"dot dot", "/../" + outside_name + "/secret.md"},
        {"encoded dot dot", "/%2e%2e/" + outside_name + "/secret.md"},
        {"encoded slash", "/..%2f" + outside_name + "%2fsecret.md"},
        {"double encoding", "/%252e%252e/" + outside_name + "/secret.md"},
        {"absolute path", outside.path().string() + "/secret.md"},
        {"absolute form", "http://127.0.0.1" + (outside.path() / "secret.md").string()},
        {"NUL", "/_post/a.md%00.xml"},
        {"backslash", "/..\\" + outside_name + "\\secret.md"},
        {"link to a folder out of the root", "/out/secret.md"},
        {"link to a file out of the root", "/_post/leak.md"},
        {"link inside the root to what is no post", "/_post/inner-link.txt"},
        {"dotfile", "/.hidden.md"},
        {"hidden folder", "/.git/config"},
        {"update's temporary file", "/_post/.mdindex-1-1.tmp"},
        {"encoded dotfile", "/%2ehidden.md"},
        {"a folder", "/_post/"},
        {"a folder without slash", "/_post"},
        {"missing file", "/_post/none.md"},
        {"empty segment", "/_post//a.md"},
    };
    for (const auto& [what, target] : rows) {
        const auto got = http_get(server.port(), target);
        EXPECT_EQ(404, got.status) << what;
        // One body for every row: the answer does not tell whether a file is hidden, out of reach
        // or not there at all.
        EXPECT_EQ("not found\n", got.body) << what;
        EXPECT_EQ("nosniff", got.header("X-Content-Type-Options")) << what;
        const auto shown = http_get(with_front_end.port(), target);
        EXPECT_EQ(404, shown.status) << what;
        EXPECT_EQ(page, shown.body) << what;
        // The type and policy belong to the 404 page and not to the name asked for, which in many
        // rows ends in .md.
        EXPECT_EQ("text/html; charset=utf-8", shown.header("Content-Type")) << what;
        EXPECT_EQ(html_policy, shown.header("Content-Security-Policy")) << what;
    }
}

TEST(RequestLimits, OtherMethodsBigHeadsAndBodiesAreRefused)
{
    testkit::temp_site site;
    server_process server(site.path());
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        http_connection connection(server.port());
        connection.send_request(method, "/config.xml");
        const auto got = connection.read_reply();
        ASSERT_TRUE(got) << method;
        EXPECT_EQ(405, got->status) << method;
        // HTTP asks a 405 to name the methods that are allowed.
        EXPECT_EQ("GET, HEAD", got->header("Allow")) << method;
    }
    struct refused_row {
        const char* what;
        std::string request;
        int status;
        bool closes; // the server ends the connection after answering
    };
    // The limit is 8192 bytes: the filler of 9000 and the target of 8300 each pass it alone. Host:
    // x is no name the server answers for, yet these rows expect 431 and 413 and not 421, so the
    // limits have to be checked before the host.
    const refused_row rows[] = {
        {"a head over 8 KB", "GET /config.xml HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n",
         431, true},
        {"a target over 8 KB", "GET /" + std::string(8300, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, false},
        {"a body", "GET /config.xml HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413, true},
        {"a chunked body", "GET /config.xml HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         413, false},
        {"no HTTP at all", "NOT HTTP AT ALL\r\n\r\n", 400, false},
    };
    for (const refused_row& row : rows) {
        http_connection connection(server.port());
        connection.send(row.request);
        const auto got = connection.read_reply();
        ASSERT_TRUE(got) << row.what;
        EXPECT_EQ(row.status, got->status) << row.what;
        // Only a true is checked. A false makes no claim about whether the connection stays open.
        if (row.closes)
            EXPECT_TRUE(connection.closed_within(5)) << row.what;
    }
    // After all the refusals a normal request still has to work.
    EXPECT_EQ(200, http_get(server.port(), "/config.xml").status);
    EXPECT_EQ(0, server.stop());
}

TEST(Connections, KeepAliveServesSeveralRequestsAndAnIdleOneIsClosed)
{
    testkit::temp_site site;
    // Sets a short idle time, so that both closes come well within the ten seconds they are given.
    server_process server(site.path(), {}, {"MDINDEX_SERVE_IDLE=1"});
    {
        // Sends nothing at all, so the idle time has to run from the connect and not only after a
        // first request.
        http_connection silent(server.port());
        EXPECT_TRUE(silent.closed_within(10));
    }
    http_connection kept(server.port());
    // All three requests share one connection, so an answer that ended it would fail the next
    // round.
    for (int i = 0; i < 3; ++i) {
        kept.send_request("GET", "/config.xml");
        const auto got = kept.read_reply();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(200, got->status) << i;
    }
    // After its last answer the connection is idle again and must be closed like the silent one.
    EXPECT_TRUE(kept.closed_within(10));
}

TEST(Connections, TwoHundredAtOnceAreAllAnswered)
{
    testkit::temp_site site;
    // A body of over 100000 bytes is likely to need more than one write, so many answers are under
    // way at the same time.
    const std::string post = "a post\n> 2024-01-01\n> x\n" + std::string(100000, 'p') + "\n";
    site.post("_post/a.md", post);
    server_process server(site.path());
    std::vector<std::unique_ptr<http_connection>> connections;
    // Every connection is opened before the first request goes out, and every request is sent
    // before the first reply is read. Joining these loops would serve the clients one by one and
    // test nothing about many at once. 200 stays under the cap of 256.
    for (int i = 0; i < 200; ++i)
        connections.push_back(std::make_unique<http_connection>(server.port()));
    for (auto& connection : connections)
        connection->send_request("GET", "/_post/a.md");
    int answered = 0;
    for (auto& connection : connections) {
        const auto got = connection->read_reply();
        // Adds 1 for a full, correct answer and 0 otherwise; a missing reply stops at the first
        // test and is not read.
        answered += got && got->status == 200 && got->body == post;
    }
    EXPECT_EQ(200, answered);
}

TEST(Connections, ThoseBeyondTheCapAreClosedAtOnce)
{
    testkit::temp_site site;
    server_process server(site.path());
    std::vector<std::unique_ptr<http_connection>> connections;
    // 256 is the cap, so eight of these 264 connections have to go.
    for (int i = 0; i < 256 + 8; ++i)
        connections.push_back(std::make_unique<http_connection>(server.port()));
    // The server takes the last eight in on its own time, closing the eight
    // that waited longest for them: a request sent before it has done so
    // would race the close, so the closes are waited for first.
    int closed = 0;
    // Each pass counts afresh over all the connections, since one that was closed stays closed and
    // would otherwise be counted again. At a millisecond each, a pass over 264 takes about a
    // quarter of a second, so the 40 passes wait some ten seconds at most.
    for (int pass = 0; pass < 40 && closed < 8; ++pass) {
        closed = 0;
        for (auto& connection : connections)
            closed += connection->closed_within(0.001);
    }
    EXPECT_EQ(8, closed);
    int answered = 0;
    for (auto& connection : connections) {
        // A wait of 0 only looks at the present state, so that no request goes to a connection the
        // server has dropped.
        if (connection->closed_within(0))
            continue;
        connection->send_request("GET", "/config.xml");
        const auto got = connection->read_reply();
        answered += got && got->status == 200;
    }
    EXPECT_EQ(256, answered);
    // Destroying the clients closes their ends.
    connections.clear();
    // Closed connections free their places.
    bool served_again = false;
    // The server notices the closes in its own time, so early tries may still be turned away. Up
    // to 100 tries, 50 ms apart, allow for that without a fixed wait.
    for (int attempt = 0; attempt < 100 && !served_again; ++attempt) {
        http_connection again(server.port());
        again.send_request("GET", "/config.xml");
        const auto got = again.read_reply(false, 5);
        served_again = got && got->status == 200;
        if (!served_again)
            ::usleep(50000);
    }
    EXPECT_TRUE(served_again);
}

struct command_result {
    int status;
    std::string out;
    std::string err;
};

// Runs the server binary to its end through the shell and returns its exit status and both
// outputs. It is for runs that end by themselves; tests that need a running server use
// server_process.
command_result run_serve(const std::vector<std::string>& args)
{
    testkit::temp_dir capture;
    // A server that started where an error was expected would run on for good. After 20 seconds
    // timeout ends it with a status of its own, and the test fails instead of hanging.
    std::string command = "timeout 20 " + testkit::shell_quote(MDINDEX_SERVE_BINARY);
    for (const std::string& arg : args)
        command += " " + testkit::shell_quote(arg);
    // The two outputs go to separate files so that the tests can tell them apart, and the empty
    // input keeps the run from waiting for a terminal.
    command += " >" + testkit::shell_quote((capture / "out").string()) + " 2>" +
               testkit::shell_quote((capture / "err").string()) + " </dev/null";
    const int raw = std::system(command.c_str());
    // -1 stands for a run without an exit status, such as a shell ended by a signal. The files are
    // read before capture goes out of scope and takes them with it.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testkit::read_file(capture / "out"),
            testkit::read_file(capture / "err")};
}

// A socket that holds a loopback port for the test's length.
struct held_port {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned short port = 0;
    held_port()
    {
        // The port is left at 0, so the kernel picks a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The order matters: bind gets the port, listen makes the socket hold it against another
        // server, and getsockname then reads back the number chosen. The first call that fails
        // skips the rest.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot hold a port");
        // The kernel gives the port in network byte order; without the conversion the test would
        // name another port.
        port = ntohs(address.sin_port);
    }
    ~held_port() { ::close(fd); }
};

TEST(CommandLine, ErrorsGiveOneLineAndStatus2)
{
    testkit::temp_site site;
    testkit::temp_dir not_a_site;
    // Lives until the end of the test, so the port is still taken when the first row runs.
    held_port taken;
    const std::string root = site.path().string();
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err_start;
    };
    // Most rows give only the start of the line, up to the name at fault and a colon, since what
    // follows may be the system's wording. The row without config.xml pins the whole line. The
    // last row shows that --bind takes a numeric address, not even the name localhost.
    const row rows[] = {
        {"port in use", {"--root", root, "--port", std::to_string(taken.port)},
         "mdindex-serve: 127.0.0.1:" + std::to_string(taken.port) + ": "},
        {"no config.xml", {"--root", not_a_site.path().string(), "--port", "0"},
         "mdindex-serve: " + not_a_site.path().string() + ": not a site root: it needs config.xml (`mdindex-new` makes "
         "a starter site in a new or empty folder)\n"},
        {"missing root", {"--root", root + "/none", "--port", "0"}, "mdindex-serve: " + root + "/none: "},
        {"unknown option", {"--root", root, "--fast"}, "mdindex-serve: --fast: "},
        {"bad port", {"--root", root, "--port", "http"}, "mdindex-serve: http: "},
        {"bad address", {"--root", root, "--bind", "localhost", "--port", "0"}, "mdindex-serve: localhost: "},
    };
    for (const row& r : rows) {
        const command_result got = run_serve(r.args);
        EXPECT_EQ(2, got.status) << r.what;
        EXPECT_EQ("", got.out) << r.what;
        // rfind with position 0 looks only at the start of the text, so this asks whether the
        // message begins as expected.
        EXPECT_EQ(0u, got.err.rfind(r.err_start, 0)) << r.what << ": " << got.err;
        // Exactly one newline means exactly one line, however long it is.
        EXPECT_EQ(1, std::count(got.err.begin(), got.err.end(), '\n')) << r.what << ": " << got.err;
    }
}

TEST(CommandLine, HelpAndVersionPrintOnStandardOutput)
{
    const command_result help = run_serve({"--help"});
    EXPECT_EQ(0, help.status);
    // Only the first line of the help is pinned, up to its newline; the text below it may change
    // freely.
    EXPECT_EQ(0u, help.out.rfind("Usage: mdindex-serve [--root DIR] [--bind ADDR] [--port N] [--allow-host NAME]... [--no-watch] [--log]\n", 0));
    EXPECT_EQ("", help.err);
    const command_result version = run_serve({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(std::string("mdindex-serve ") + MDINDEX_VERSION + "\n", version.out);
}

TEST(CommandLine, TheFirstLineNamesTheAddressAndSigtermEndsWith0)
{
    testkit::temp_site site;
    // Indexed already, so the server runs no update at start and has nothing to say.
    site.post("_post/notes/a.md", "# a\n> 2024-01-01\n> x\n");
    ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"update"}).status);
    // Chosen before the start, so that the expected first line can name the port.
    const unsigned short port = testkit::free_loopback_port();
    server_process server(site.path(), {"--port", std::to_string(port)});
    // The server shows its root with links resolved, so the expected path needs the same, for
    // instance where the temporary folder itself lies behind a link.
    const std::string root = fs::canonical(site.path()).string();
    EXPECT_EQ("serving " + root + " at http://127.0.0.1:" + std::to_string(port) + "/", server.first_line());
    // Left open and idle on purpose: it must not hold up the stop, and the server has to close it
    // on its way out.
    http_connection open_connection(server.port());
    EXPECT_EQ(0, server.stop());
    EXPECT_TRUE(open_connection.closed_within(5));
    // Read after the stop, so that anything said while shutting down counts as well.
    EXPECT_EQ("", server.errors());
}

} // namespace
