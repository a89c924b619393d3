// The answers to requests: what a request path routes to, and the whole
// messages for static files, errors, search results and the event stream:
// the session only sends them.
#pragma once

#include "serve/search_child.hpp"
#include "serve/site_settings.hpp"
#include "io/file.hpp"

#include "serve/net.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using request = http::request<http::empty_body>;
using string_response = http::response<http::string_body>;
using empty_response = http::response<http::empty_body>;

// A file's answer: its head, then its bytes sent by the kernel from the
// page cache (sendfile), not copied through the server.
struct file_reply {
    empty_response head; // with the Content-Length of the bytes sent
    unique_fd fd;
    std::uint64_t first = 0; // the bytes [first, end) of the file are sent
    std::uint64_t end = 0;
    bool keep_alive() const { return head.keep_alive(); }
    unsigned result_int() const { return head.result_int(); }
};

using response = std::variant<string_response, file_reply, empty_response>;

// `from`, when given (?q=KEYWORD&from=N), asks for the hits from the N-th
// on, sent as they are found.
struct search_route {
    std::string keyword;
    std::optional<std::size_t> from;
};
struct events_route {};
// The offsets file of the post list at `list_segments` below the site root.
struct list_offsets_route {
    std::vector<std::string> list_segments;
};

// A request is answered at once, by a search, or by turning into an event stream.
using route = std::variant<response, search_route, events_route, list_offsets_route>;

// Longest keyword a search accepts, in bytes after decoding.
constexpr std::size_t max_keyword_bytes = 4096;

route route_request(const request& req, const site_settings& site);

class list_offsets_cache;
// The answer at list-offsets/<list path>.offsets: the offsets, or 404 when
// the list is missing or not laid out as a post list.
response list_offsets_response(list_offsets_cache& cache, const site_settings& site,
                               const list_offsets_route& target, const request& req);

// A short plain-text answer; `body` says what went wrong without naming any file.
string_response plain_response(http::status status, const request& req, std::string body);

// The answer to a search whose child has ended: the search.xml document; 422
// for a keyword too costly to compile; 503 with Retry-After for one over its
// budget; 500 for one that failed.
string_response search_response(const search_child_result& result, const request& req);
class search_run;
// The same for a shared run that is over, naming the run.
string_response search_run_response(const search_run& run, const request& req);
// The head of a search answer sent as the hits are found: chunked (closed at
// the end for an HTTP/1.0 client), before the bytes of search_stream_head.
std::string search_stream_head_text(const search_run& run, const request& req);
// 503 when as many searches run as may, 500 when one failed.
string_response searches_busy_response(const request& req);
// 503 when as many event streams are open as may be.
string_response event_streams_busy_response(const request& req);
string_response search_failed_response(const request& req);
// 503 with Retry-After for a request the server lacked descriptors or memory for.
string_response short_of_resources_response(const request& req);

// The request a connection-level error is answered for: HTTP/1.1, then closed.
request closing_request();
// The answer to a request that could not be read (`error`, from the parser):
// 431 for too large a head, 413 for a body, 400 otherwise.
string_response parse_error_response(const boost::beast::error_code& error, const request& req);

// The event stream at /events: the head a HEAD request gets; the bytes a GET
// gets first (head and a comment, the connection then stays open); the event
// of a finished update with its exit status; the event of a served file that
// changed without needing an update, with its address path (percent-encoded,
// so it needs no escaping in the JSON); the ping that finds a vanished client.
empty_response event_stream_head_response(const request& req);
inline constexpr std::string_view event_stream_opening = "HTTP/1.1 200 OK\r\n"
                                                         "Content-Type: text/event-stream\r\n"
                                                         "Cache-Control: no-cache\r\n"
                                                         "X-Content-Type-Options: nosniff\r\n"
                                                         "Connection: close\r\n"
                                                         "\r\n"
                                                         ": connected\n\n";
std::string update_event_text(int status);
std::string change_event_text(const std::string& address);
inline constexpr std::string_view ping_event_text = ": ping\n\n";

// The status of any response, for the log.
unsigned http_status_of(const response& res);
