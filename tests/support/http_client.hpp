// Test support for the preview server: the real mdindex-serve started in a
// site root on a free loopback port, and a plain HTTP/1.1 client over loopback
// whose every wait is bounded.
#pragma once

#include <boost/filesystem.hpp>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testkit {

struct http_reply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string& name) const;
};

// One client connection to 127.0.0.1:port.
class http_connection {
public:
    explicit http_connection(unsigned short port);
    ~http_connection();
    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;

    void send(const std::string& bytes);
    // "GET target HTTP/1.1" with a Host line and `extra` header lines.
    void send_request(const std::string& method, const std::string& target,
                      const std::vector<std::string>& extra = {});
    // The next reply, or no value when the connection closed or `seconds` passed first.
    std::optional<http_reply> read_reply(bool to_head = false, double seconds = 20);
    // Reads until `marker` has arrived (true) or the time or the connection ran out.
    bool read_until(const std::string& marker, double seconds);
    // True when the server closes the connection within `seconds`.
    bool closed_within(double seconds);
    // Bytes received and not yet taken by read_reply.
    std::string& received() { return received_; }

private:
    bool receive_more(double seconds);
    int fd_ = -1;
    std::string received_;
    bool at_end_ = false;
};

// One request on a fresh connection; fails the test when no reply comes.
http_reply http_get(unsigned short port, const std::string& target, const std::vector<std::string>& extra = {});

// mdindex-serve running in the background; stopped (SIGTERM) at the end.
class server_process {
public:
    // Starts the server with `--root root --port 0` and `args`, the `env`
    // entries ("NAME=value") added to its environment, and waits for its line.
    // `launcher`, when given, is a command (looked up on PATH) that runs the
    // server's command line as its own last words.
    server_process(const boost::filesystem::path& root, const std::vector<std::string>& args = {},
                   const std::vector<std::string>& env = {}, const std::vector<std::string>& launcher = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return first_line_; }
    // Sends SIGTERM and waits (bounded); the exit status, or 128 + signal.
    int stop();
    // What the server wrote on standard error so far.
    std::string errors() const;

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::string first_line_;
    std::string err_path_;
    std::optional<int> status_;
};

// A free loopback port: bound, then given back.
unsigned short free_loopback_port();

} // namespace testkit
