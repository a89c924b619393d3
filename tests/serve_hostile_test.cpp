// The preview server against hostile clients and a machine running short:
// the Host values it answers for, floods of idle connections, half-sent heads
// and event streams with a normal GET still answered, and runs under
// descriptor, task and address-space limits that serve on or end with status 2.
#include "io/memory_budget.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using testkit::http_connection;
using testkit::http_get;
using testkit::server_process;

// The memory budgets are not set under the sanitizers (see memory_budget.hpp).
constexpr bool sanitized = built_with_shadow_memory;

// The status of the answer to `head` (request line and header lines, without
// the blank line) sent whole on a fresh connection, or 0 when none came.
int status_for(unsigned short port, const std::string& head)
{
    http_connection connection(port);
    connection.send(head + "\r\n");
    const auto got = connection.read_reply(false, 10);
    return got ? got->status : 0;
}

TEST(HostCheck, OnlyLoopbackNamesTheBoundAddressAndAllowedHostsAreAnswered)
{
    testkit::temp_site site;
    server_process server(site.path(), {"--no-watch", "--allow-host", "Preview.Test"});
    const std::string port = std::to_string(server.port());
    struct row {
        const char* what;
        std::string head;
        int status;
    };
    const row rows[] = {
        {"the bound address and port", "GET /config.xml HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", 200},
        {"localhost", "GET /config.xml HTTP/1.1\r\nHost: localhost:" + port + "\r\n", 200},
        {"localhost in capitals, with a final dot", "GET /config.xml HTTP/1.1\r\nHost: LOCALHOST.\r\n", 200},
        {"a name below localhost", "GET /config.xml HTTP/1.1\r\nHost: app.localhost:" + port + "\r\n", 200},
        {"another loopback address", "GET /config.xml HTTP/1.1\r\nHost: 127.1.2.3\r\n", 200},
        {"the IPv6 loopback", "GET /config.xml HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", 200},
        {"an allowed host, in other case", "GET /config.xml HTTP/1.1\r\nHost: preview.test:" + port + "\r\n", 200},
        {"HTTP/1.0 without Host", "GET /config.xml HTTP/1.0\r\n", 200},
        {"a rebinding name", "GET /config.xml HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", 421},
        {"a name that starts like a loopback address", "GET /config.xml HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n",
         421},
        {"a name that ends like localhost", "GET /config.xml HTTP/1.1\r\nHost: evillocalhost\r\n", 421},
        {"an allowed host's sub-domain", "GET /config.xml HTTP/1.1\r\nHost: a.preview.test\r\n", 421},
        {"a search for a rebinding name", "GET /search?q=a HTTP/1.1\r\nHost: evil.example\r\n", 421},
        {"a port that is no number", "GET /config.xml HTTP/1.1\r\nHost: localhost:80x\r\n", 421},
        {"HTTP/1.1 without Host", "GET /config.xml HTTP/1.1\r\n", 400},
        {"an unknown transfer coding",
         "GET /config.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n", 501},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.status, status_for(server.port(), r.head)) << r.what;
    EXPECT_EQ(0, server.stop());
}

// A normal GET on a fresh connection, answered 200 within a few seconds.
bool normal_get_answered(unsigned short port)
{
    http_connection connection(port);
    connection.send_request("GET", "/config.xml");
    const auto got = connection.read_reply(false, 5);
    return got && got->status == 200;
}

TEST(Floods, ANormalGetIsAnsweredUnderEachFlood)
{
    testkit::temp_site site;
    server_process server(site.path(), {"--no-watch"});
    struct row {
        const char* what;
        int connections;
        std::string sent; // what each flooding connection sends and then holds
    };
    const row rows[] = {
        {"idle connections beyond the cap", 400, ""},
        {"half-sent heads beyond the cap", 400, "GET /config.xml HTTP/1.1\r\nHost: 127"},
        {"event streams beyond their cap", 150, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const row& r : rows) {
        std::vector<std::unique_ptr<http_connection>> flood;
        for (int i = 0; i < r.connections; ++i) {
            flood.push_back(std::make_unique<http_connection>(server.port()));
            if (!r.sent.empty())
                flood.back()->send(r.sent);
        }
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(normal_get_answered(server.port())) << r.what << ", GET " << i;
        if (r.sent.find("/events") != std::string::npos) {
            int streams = 0;
            int refused = 0;
            for (auto& connection : flood) {
                if (connection->read_until(": connected\n\n", 0.5))
                    ++streams;
                else if (connection->received().rfind("HTTP/1.1 503", 0) == 0)
                    ++refused;
            }
            EXPECT_EQ(64, streams) << r.what;
            EXPECT_EQ(r.connections - 64, refused) << r.what;
        }
    }
    EXPECT_EQ(0, server.stop());
}

// Under a limit the server keeps answering (200, or 503 for what it lacked
// the means for), or does not start at all and says why in one line.
TEST(Exhaustion, UnderDescriptorTaskAndMemoryLimitsTheServerServesOnOrEndsInOneLine)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
    testkit::temp_site site;
    site.post("_post/a.md", "# a\n> 2024-01-01\n> x\nneedle\n");
    // A user of its own for the task limit, which binds no root process.
    const std::string id = "61724";
    ASSERT_EQ(0, std::system(("chown -R " + id + ":" + id + " " + testkit::shell_quote(site.path().string())).c_str()));
    struct row {
        const char* what;
        std::vector<std::string> launcher;
    };
    const row rows[] = {
        {"48 descriptors", {"prlimit", "--nofile=48"}},
        {"24 descriptors", {"prlimit", "--nofile=24"}},
        {"12 descriptors", {"prlimit", "--nofile=12"}},
        {"a few tasks", {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "prlimit", "--nproc=4"}},
        {"no second task", {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "prlimit", "--nproc=1"}},
        {"256 MB of address space", {"prlimit", "--as=268435456"}},
        {"64 MB of address space", {"prlimit", "--as=67108864"}},
    };
    for (const row& r : rows) {
        std::unique_ptr<server_process> server;
        try {
            server = std::make_unique<server_process>(site.path(), std::vector<std::string>{"--no-watch"},
                                                      std::vector<std::string>{}, r.launcher);
        } catch (const std::runtime_error& error) {
            // It did not start: then it said why in one line, and did not abort.
            const std::string text = error.what();
            const std::size_t line = text.find("mdindex-serve: ");
            ASSERT_NE(std::string::npos, line) << r.what << ": " << text;
            const std::string said = text.substr(line);
            EXPECT_EQ(1u, testkit::lines_of(said).size()) << r.what << ": " << said;
            EXPECT_EQ(std::string::npos, said.find("terminate")) << r.what;
            continue;
        }
        int answered = 0;
        for (int i = 0; i < 40; ++i) {
            http_connection connection(server->port());
            connection.send_request("GET", i % 4 == 3 ? "/search?q=needle" : "/config.xml");
            const auto got = connection.read_reply(false, 10);
            ASSERT_TRUE(got) << r.what << ", request " << i << ": " << server->errors();
            EXPECT_TRUE(got->status == 200 || got->status == 503) << r.what << ", request " << i << ": " << got->status;
            answered += got->status == 200;
        }
        EXPECT_GT(answered, 0) << r.what;
        EXPECT_EQ(0, server->stop()) << r.what << ": " << server->errors();
        EXPECT_EQ(std::string::npos, server->errors().find("terminate")) << r.what;
    }
}

// The index lists posts with hidden names, in hidden folders and behind
// links; the preview serves what it lists, unless a link leads out of the
// root or to a hidden file that is no post, and keeps every other hidden
// name private.
TEST(ListedPosts, WhatTheIndexListsIsServedAndOtherHiddenNamesStayPrivate)
{
    testkit::temp_site site;
    testkit::temp_dir outside;
    const std::string post = "# t\n> 2024-01-01\n> x\nbody\n";
    site.post("_post/notes/.hidden.md", post);
    site.post("_post/.dir/p.md", post);
    site.post("_post/.dir/notes.txt", "private\n");
    site.post("other/real.md", post);
    testkit::write_file(site / ".env", "private\n");
    testkit::write_file(outside / "out.md", post);
    fs::create_symlink("../../other/real.md", site / "_post/notes/link.md");
    fs::create_symlink(outside / "out.md", site / "_post/notes/out.md");
    fs::create_symlink("../../.env", site / "_post/notes/secret.md");
    ASSERT_EQ(1, testkit::run_mdindex(site.path(), {"update"}).status);
    const std::string listed = testkit::read_file(site / "_post/mdfiles.xml");
    server_process server(site.path(), {"--no-watch"});
    struct row {
        const char* what;
        std::string target;
        int status;
    };
    const row rows[] = {
        {"a hidden post", "/_post/notes/.hidden.md", 200},
        {"a post in a hidden folder", "/_post/.dir/p.md", 200},
        {"a post through a link inside the root", "/_post/notes/link.md", 200},
        {"a post through a link out of the root", "/_post/notes/out.md", 404},
        {"a post name linked to a hidden file", "/_post/notes/secret.md", 404},
        {"a hidden file that is no post", "/_post/.dir/notes.txt", 404},
        {"a hidden file of the root", "/.env", 404},
        {"a hidden post outside _post", "/other/.x.md", 404},
    };
    for (const row& r : rows) {
        const auto got = http_get(server.port(), r.target);
        EXPECT_EQ(r.status, got.status) << r.what;
        if (r.status == 200) {
            EXPECT_EQ(post, got.body) << r.what;
            EXPECT_NE(std::string::npos, listed.find(">" + r.target.substr(1) + "</item>")) << r.what << ": not listed";
        } else {
            EXPECT_EQ(std::string::npos, got.body.find("private")) << r.what;
        }
    }
    EXPECT_EQ(0, server.stop());
}

} // namespace
