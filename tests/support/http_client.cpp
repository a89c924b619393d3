// The loopback HTTP client and the server process of the preview server's
// tests. Replies are parsed just enough to check them: a status line, header
// lines, and a body of Content-Length bytes (or to the end without one).
#include "http_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testkit {

namespace {

using steady = std::chrono::steady_clock;

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The result never goes below 0, because poll takes a negative timeout as a wait without end; a
// deadline already past makes it look once and return.
int milliseconds_left(steady::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

steady::time_point deadline_after(double seconds)
{
    return steady::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The head's status and header lines, or no value when `head` is not one.
std::optional<http_reply> parse_head(const std::string& head)
{
    std::istringstream lines(head);
    std::string line;
    http_reply reply;
    // "HTTP/1.1 200" is 12 characters long with the status at offset 9, so a shorter line has no
    // full status to cut out.
    if (!std::getline(lines, line) || line.compare(0, 5, "HTTP/") != 0 || line.size() < 12)
        return std::nullopt;
    reply.status = std::stoi(line.substr(9, 3));
    // getline splits at the line feed only, so the carriage return is taken off here. A line
    // without a colon is skipped, and a header that comes twice keeps its last value.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::size_t start = colon + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        reply.headers[lower(line.substr(0, colon))] = line.substr(start);
    }
    return reply;
}

} // namespace

// The name is lowered just as parse_head lowers the keys, so case does not matter. An absent
// header and one with an empty value both give an empty string.
std::string http_reply::header(const std::string& name) const
{
    const auto found = headers.find(lower(name));
    return found == headers.end() ? std::string() : found->second;
}

http_connection::http_connection(unsigned short port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("cannot connect to the server: ") + std::strerror(errno));
}

http_connection::~http_connection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void http_connection::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE it
        // would raise otherwise ends the test process by default. A call may take only part of the
        // bytes, hence the running count.
        const ssize_t wrote = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return; // the server closed: the reply tells
        sent += static_cast<std::size_t>(wrote);
    }
}

void http_connection::send_request(const std::string& method, const std::string& target,
                                   const std::vector<std::string>& extra)
{
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& line : extra)
        request += line + "\r\n";
    send(request + "\r\n");
}

// Does one poll and at most one recv, appending what came to received_. False can mean that time
// ran out or that the connection ended; only at_end_ tells the two apart, and it stays set once a
// recv has returned nothing or failed.
bool http_connection::receive_more(double seconds)
{
    if (at_end_)
        return false;
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(seconds * 1000)) <= 0)
        return false;
    char buffer[64 * 1024];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
        at_end_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// Works on received_ as a queue: the head and then the body are taken off the front, and bytes
// beyond them stay for the next call, so several replies can be read from one connection. One
// deadline covers the whole reply, not each wait.
std::optional<http_reply> http_connection::read_reply(bool to_head, double seconds)
{
    const auto deadline = deadline_after(seconds);
    std::size_t head_end;
    while ((head_end = received_.find("\r\n\r\n")) == std::string::npos)
        if (!receive_more(milliseconds_left(deadline) / 1000.0))
            return std::nullopt;
    // The two extra characters keep the line end of the last header line; the erase below takes
    // all four, so that the body starts at offset 0.
    auto reply = parse_head(received_.substr(0, head_end + 2));
    if (!reply)
        return std::nullopt;
    received_.erase(0, head_end + 4);
    const std::string length = reply->header("content-length");
    // A reply to HEAD, like a 304, may carry the Content-Length of a body that is not sent.
    // Waiting for those bytes would last until the deadline, so this test comes before any look at
    // the length.
    const bool no_body = to_head || reply->status == 304 || reply->status == 204;
    if (no_body)
        return reply;
    if (reply->header("transfer-encoding") == "chunked") {
        reply->body.clear();
        for (;;) {
            std::size_t line_end;
            while ((line_end = received_.find("\r\n")) == std::string::npos)
                if (!receive_more(milliseconds_left(deadline) / 1000.0))
                    return std::nullopt;
            const std::size_t size = std::stoull(received_.substr(0, line_end), nullptr, 16);
            // A chunk is its size line, the data and a closing line end. With "1a" as the size
            // line, line_end is 2 and size is 26, so 2 + 2 + 26 + 2 = 32 bytes must be there
            // before the chunk is cut out.
            while (received_.size() < line_end + 2 + size + 2)
                if (!receive_more(milliseconds_left(deadline) / 1000.0))
                    return std::nullopt;
            if (received_.compare(line_end + 2 + size, 2, "\r\n") != 0)
                return std::nullopt;
            reply->body += received_.substr(line_end + 2, size);
            received_.erase(0, line_end + 2 + size + 2);
            // The closing chunk has gone through the same steps as the others, so its bytes are
            // already off the buffer and the next reply starts at the front.
            if (size == 0) // no trailers are sent
                return reply;
        }
    }
    // Without a length only the end of the connection marks the end of the body. The loop also
    // stops at the deadline, and the body is then what had arrived by that time.
    if (length.empty()) { // to the end of the connection
        while (receive_more(milliseconds_left(deadline) / 1000.0)) {
        }
        reply->body = std::move(received_);
        // A moved-from string holds an unspecified value, so it is emptied explicitly before later
        // reads append to it.
        received_.clear();
        return reply;
    }
    const std::size_t size = std::stoull(length);
    while (received_.size() < size)
        if (!receive_more(milliseconds_left(deadline) / 1000.0))
            return std::nullopt;
    reply->body = received_.substr(0, size);
    received_.erase(0, size);
    return reply;
}

// Nothing is taken off the buffer: a marker that is still there from an earlier read counts at
// once, and read_reply can still parse the same bytes afterwards.
bool http_connection::read_until(const std::string& marker, double seconds)
{
    const auto deadline = deadline_after(seconds);
    while (received_.find(marker) == std::string::npos)
        if (!receive_more(milliseconds_left(deadline) / 1000.0))
            return false;
    return true;
}

// Data that arrives meanwhile is kept in received_ and does not count as closing, so the loop goes
// on until at_end_ is set. A failed recv, such as after a reset, counts as closed too.
bool http_connection::closed_within(double seconds)
{
    const auto deadline = deadline_after(seconds);
    while (!at_end_ && steady::now() < deadline)
        receive_more(milliseconds_left(deadline) / 1000.0);
    return at_end_;
}

http_reply http_get(unsigned short port, const std::string& target, const std::vector<std::string>& extra)
{
    http_connection connection(port);
    connection.send_request("GET", target, extra);
    auto reply = connection.read_reply();
    // ADD_FAILURE records the failure without leaving the function, so the test goes on with an
    // empty reply whose status is 0.
    if (!reply) {
        ADD_FAILURE() << "no reply to GET " << target;
        return {};
    }
    return *reply;
}

// Standard error goes to a temporary file, which errors() can read at any time and which cannot
// fill up and block the server as an unread pipe could. Standard output is a pipe, read only up to
// the first line end to learn the port.
server_process::server_process(const boost::filesystem::path& root, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::vector<std::string>& launcher)
{
    char pattern[] = "/tmp/mdindex-serve-err-XXXXXX";
    const int err = ::mkstemp(pattern);
    err_path_ = pattern;
    int out[2];
    // The close-on-exec flag is not passed on by dup2, so the child keeps descriptor 1 across exec
    // while the original pipe ends close by themselves.
    if (err < 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the server's output files");
    std::vector<std::string> words = launcher;
    for (const char* word : {MDINDEX_SERVE_BINARY, "--root"})
        words.emplace_back(word);
    words.insert(words.end(), {root.string(), "--port", "0"});
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, which must therefore not change or grow from
    // here until the exec.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given instead of copying the text, and needs it writable, so
    // the entries are copied here and live on in the child until the exec.
    std::vector<std::string> env_copy = env;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        for (std::string& entry : env_copy)
            ::putenv(entry.data());
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent closes its write end next; while it stayed open, a server that died before its
    // line would give no end of file and the read below would wait until the deadline.
    pid_ = child;
    ::close(out[1]);
    ::close(err);
    // The first line names the port; anything else means it did not start.
    const auto deadline = deadline_after(20);
    char c;
    pollfd wait{out[0], POLLIN, 0};
    while (::poll(&wait, 1, milliseconds_left(deadline)) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        first_line_.push_back(c);
    ::close(out[0]);
    // The last colon is the one before the port, since the address ahead of it may hold others.
    // stoi then stops at the first character that is no digit.
    const std::size_t colon = first_line_.rfind(':');
    // A destructor does not run for an object whose constructor throws, so the child has to be
    // stopped and reaped here.
    if (first_line_.compare(0, 8, "serving ") != 0 || colon == std::string::npos) {
        stop();
        throw std::runtime_error("the server did not start: " + first_line_ + errors());
    }
    port_ = static_cast<unsigned short>(std::stoi(first_line_.substr(colon + 1)));
}

server_process::~server_process()
{
    stop();
    ::unlink(err_path_.c_str());
}

// The status is kept once the child is reaped, so later calls, the destructor's among them, return
// it without signalling a pid that may belong to another process by then. A server ended by
// SIGTERM itself gives 128 + 15 = 143.
int server_process::stop()
{
    if (status_)
        return *status_;
    ::kill(pid_, SIGTERM);
    int raw = 0;
    const auto deadline = deadline_after(15);
    // WNOHANG makes this a poll every 10 ms, so a server that ignores SIGTERM is killed after the
    // 15 seconds instead of holding up the tests.
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
        if (steady::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

std::string server_process::errors() const
{
    std::ifstream in(err_path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

unsigned short free_loopback_port()
{
    // Binding to port 0 lets the system choose, and getsockname reads the choice back. Nothing
    // holds the port after the close, so it should be used soon.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace testkit
