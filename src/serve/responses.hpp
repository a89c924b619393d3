// The answers to requests: what a request path routes to, and the whole
// messages for static files, errors and search results.
#pragma once

#include "search/search.hpp"
#include "serve/site_settings.hpp"
#include "io/file.hpp"

#include "serve/net.hpp"

#include <string>
#include <variant>

using request = http::request<http::empty_body>;
using string_response = http::response<http::string_body>;
using empty_response = http::response<http::empty_body>;

// A file's answer: its head, then its bytes sent by the kernel from the
// page cache (sendfile), not copied through the server.
struct file_reply {
    empty_response head; // with the file's Content-Length
    unique_fd fd;
    std::uint64_t size = 0;
    bool keep_alive() const { return head.keep_alive(); }
    unsigned result_int() const { return head.result_int(); }
};

using response = std::variant<string_response, file_reply, empty_response>;

struct search_route {
    std::string keyword;
};
struct events_route {};

// A request is answered at once, by a search, or by turning into an event stream.
using route = std::variant<response, search_route, events_route>;

// Longest keyword a search accepts, in bytes after decoding.
constexpr std::size_t max_keyword_bytes = 4096;

route route_request(const request& req, const site_settings& site);

// A short plain-text answer; `body` says what went wrong without naming any file.
string_response plain_response(http::status status, const request& req, std::string body);

// The answer to a search whose result is in: the search.xml document, or 422.
string_response search_response(const search_result& result, const request& req);

// The status of any response, for the log.
unsigned status_of(const response& res);
