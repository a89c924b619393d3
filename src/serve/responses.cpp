// Request routing and the messages. The front end's files come first at the
// site address and under /assets/; every other path is looked up in the site
// root, and anything refused or missing is the same 404, so an answer tells
// nothing about what the file system holds.
#include "serve/responses.hpp"

#include "catalogue/site_layout.hpp"
#include "io/report.hpp"
#include "io/site_policy.hpp"
#include "serve/compressed_files.hpp"
#include "serve/host_check.hpp"
#include "serve/list_offsets_cache.hpp"
#include "serve/search_runs.hpp"
#include "serve/site_files.hpp"
#include "serve/url_path.hpp"


namespace {

constexpr std::string_view html_policy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Shown at the site address when no front end is installed: a link to
// each index file of the site root.
std::string built_in_page_text()
{
    std::string page = "<!DOCTYPE html>\n"
                       "<html lang=\"en\">\n"
                       "<head><meta charset=\"utf-8\"><title>mdindex preview</title></head>\n"
                       "<body>\n"
                       "<h1>mdindex preview</h1>\n"
                       "<p>No web front end is installed; the index files:</p>\n"
                       "<ul>\n";
    for (const std::string& path :
         {post_folder_file_path(post_dir, class_index_file_name), post_folder_file_path(post_dir, archive_file_name),
          post_folder_file_path(post_dir, class_list_file_name), post_folder_file_path(post_dir, tag_index_file_name),
          std::string(sitemap_file_name)})
        page += "<li><a href=\"" + path + "\">" + path + "</a></li>\n";
    page += "</ul>\n"
            "</body>\n"
            "</html>\n";
    return page;
}

template <class Message>
void set_common_fields(Message& res, const request& req, std::string_view type)
{
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set("X-Content-Type-Options", "nosniff");
    if (!type.empty()) {
        res.set(http::field::content_type, type);
        if (type.substr(0, 9) == "text/html")
            res.set("Content-Security-Policy", html_policy);
    }
}

// A HEAD answer carries the length the GET body would have.
void drop_body_for_head(string_response& res, const request& req)
{
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear();
}

string_response text_response(http::status status, const request& req, std::string_view type, std::string body)
{
    string_response res{status, req.version()};
    set_common_fields(res, req, type);
    res.body() = std::move(body);
    drop_body_for_head(res, req);
    return res;
}

bool is_not_modified(const request& req, const std::string& tag, std::time_t modified)
{
    const auto if_none_match = req.find(http::field::if_none_match);
    if (if_none_match != req.end())
        return entity_tag_matches(if_none_match->value(), tag);
    const auto if_modified_since = req.find(http::field::if_modified_since);
    if (if_modified_since == req.end())
        return false;
    const auto since = parse_http_date(if_modified_since->value());
    return since && modified <= *since;
}

// A file this small goes out with its head in one write, which costs less
// than a head write followed by sendfile.
constexpr std::uint64_t inline_file_bytes = 64 * 1024;

// The file's bytes [first, end), or no value when it did not hold them.
std::optional<std::string> read_bytes(int fd, std::uint64_t first, std::uint64_t end)
{
    std::string bytes(end - first, '\0');
    if (pread_fully(fd, bytes.data(), bytes.size(), static_cast<off_t>(first)) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    return bytes;
}

template <class Message>
void set_validators(Message& res, const std::string& tag, std::time_t modified)
{
    res.set(http::field::etag, tag);
    res.set(http::field::last_modified, http_date(modified));
    res.set(http::field::cache_control, "no-cache");
}

// The range a GET asks for, when it asks for one of this version of the
// file: an If-Range naming another version asks for the whole file.
std::optional<byte_range> requested_range(const request& req, const std::string& tag, std::time_t modified,
                                          std::uint64_t size)
{
    const auto range = req.find(http::field::range);
    if (range == req.end() || req.method() != http::verb::get)
        return std::nullopt;
    const auto if_range = req.find(http::field::if_range);
    if (if_range != req.end()) {
        const std::string_view validator = if_range->value();
        const bool same = validator.substr(0, 1) == "\"" ? validator == tag
                                                         : parse_http_date(validator) == std::optional(modified);
        if (!same)
            return std::nullopt;
    }
    return parse_byte_range(range->value(), size);
}

std::string content_range_text(std::uint64_t first, std::uint64_t end, std::uint64_t size)
{
    return "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" + std::to_string(size);
}

// Whose file an answer carries: the front end's, which runs as the page, or
// the site's own (posts, images, SVG, XML, HTML), which must run nothing even
// when opened by itself in the preview's origin.
enum class file_owner { front_end, site };

// How a file answer's bytes are coded: as the file holds them (then gzip may
// be made of them for the client), or a precompressed NAME.gz sent as it is.
enum class file_coding { as_stored, precompressed_gzip };

// True when the request takes a gzip answer: its Accept-Encoding says so and
// it asks for the whole file (a Range asks for bytes of the file as stored).
bool takes_gzip(const request& req)
{
    const auto accept = req.find(http::field::accept_encoding);
    return accept != req.end() && req.find(http::field::range) == req.end() && accepts_gzip(accept->value());
}

// The fields every file answer carries, 304 excepted: the type, the site's
// policy, the validators, and Vary where the coding depends on the request.
template <class Message>
void set_file_fields(Message& head, const request& req, std::string_view type, file_owner owner,
                     const std::string& tag, std::time_t modified)
{
    set_common_fields(head, req, type);
    if (owner == file_owner::site)
        head.set("Content-Security-Policy", site_file_policy);
    set_validators(head, tag, modified);
    if (is_compressible_type(type))
        head.set(http::field::vary, "Accept-Encoding");
}

response not_modified_answer(const request& req, std::string_view type, const std::string& tag, std::time_t modified)
{
    empty_response res{http::status::not_modified, req.version()};
    set_common_fields(res, req, "");
    set_validators(res, tag, modified);
    if (is_compressible_type(type))
        res.set(http::field::vary, "Accept-Encoding");
    return res;
}

// A file's gzip copy, made or kept by compressed_files, when the client takes
// one and the file is text of a size worth it; no value otherwise.
std::shared_ptr<const std::string> gzip_copy_for(const opened_file& file, std::string_view type, const request& req)
{
    const auto size = static_cast<std::uint64_t>(file.info.st_size);
    if (!is_compressible_type(type) || size < smallest_compressed_file || size > largest_compressed_file ||
        !takes_gzip(req))
        return nullptr;
    return compressed_copy(file.fd.get(), file.info);
}

response file_answer(opened_file file, std::string_view type, const request& req, file_owner owner,
                     file_coding coding = file_coding::as_stored)
{
    const std::time_t modified = file.info.st_mtim.tv_sec;
    const std::shared_ptr<const std::string> gzipped =
        coding == file_coding::as_stored ? gzip_copy_for(file, type, req) : nullptr;
    const bool sends_gzip = gzipped || coding == file_coding::precompressed_gzip;
    const std::string tag = sends_gzip ? gzip_entity_tag(entity_tag_of(file.info)) : entity_tag_of(file.info);
    if (is_not_modified(req, tag, modified))
        return not_modified_answer(req, type, tag, modified);
    if (gzipped) {
        string_response res{http::status::ok, req.version()};
        set_file_fields(res, req, type, owner, tag, modified);
        res.set(http::field::content_encoding, "gzip");
        res.content_length(gzipped->size());
        if (req.method() != http::verb::head)
            res.body() = *gzipped;
        return res;
    }
    const auto size = static_cast<std::uint64_t>(file.info.st_size);
    // A range is of the file as stored; the gzip file is sent whole.
    const std::optional<byte_range> range =
        coding == file_coding::as_stored ? requested_range(req, tag, modified, size) : std::nullopt;
    if (range && !range->satisfiable) {
        string_response res = plain_response(http::status::range_not_satisfiable, req, "range not satisfiable\n");
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        return res;
    }
    empty_response head{range ? http::status::partial_content : http::status::ok, req.version()};
    set_file_fields(head, req, type, owner, tag, modified);
    if (sends_gzip)
        head.set(http::field::content_encoding, "gzip");
    else
        head.set(http::field::accept_ranges, "bytes");
    const std::uint64_t first = range ? range->first : 0;
    const std::uint64_t end = range ? range->end : size;
    if (range)
        head.set(http::field::content_range, content_range_text(first, end, size));
    head.content_length(end - first);
    if (req.method() == http::verb::head)
        return head;
    if (end - first <= inline_file_bytes)
        if (auto bytes = read_bytes(file.fd.get(), first, end)) {
            string_response res{head.result(), req.version(), std::move(*bytes)};
            res.base() = std::move(head.base());
            return res;
        }
    return file_reply{std::move(head), std::move(file.fd), first, end};
}

response not_found(const request& req)
{
    return plain_response(http::status::not_found, req, "not found\n");
}

// NAME.gz beside the file, when the client takes gzip, the file is text, and
// the .gz file is at least as new as the file (an older one is of an older
// version); no value otherwise.
std::optional<opened_file> precompressed_copy(int folder, std::vector<std::string> segments, file_owner owner,
                                              const opened_file& file, std::string_view type, const request& req)
{
    if (!is_compressible_type(type) || !takes_gzip(req))
        return std::nullopt;
    segments.back() += ".gz";
    auto copy = owner == file_owner::site ? open_site_file(folder, segments) : open_beneath(folder, segments);
    const auto& copied = copy ? copy->info.st_mtim : file.info.st_mtim;
    const auto& original = file.info.st_mtim;
    const bool fresh = copy && (copied.tv_sec != original.tv_sec ? copied.tv_sec > original.tv_sec
                                                                  : copied.tv_nsec >= original.tv_nsec);
    return fresh ? std::move(copy) : std::nullopt;
}

std::optional<response> from_folder(int folder, const std::vector<std::string>& segments, const request& req,
                                    file_owner owner)
{
    if (folder < 0)
        return std::nullopt;
    errno = 0;
    auto file = owner == file_owner::site ? open_site_file(folder, segments) : open_beneath(folder, segments);
    if (!file) {
        // Out of descriptors or memory is the server's state, not the file's absence.
        if (is_failure_of_the_run(errno))
            return response(short_of_resources_response(req));
        return std::nullopt;
    }
    const std::string_view type = content_type_of(segments.back());
    if (auto copy = precompressed_copy(folder, segments, owner, *file, type, req))
        return file_answer(std::move(*copy), type, req, owner, file_coding::precompressed_gzip);
    return file_answer(std::move(*file), type, req, owner);
}

// An unknown or refused path: the front end's 404.html, which draws a not-found page with the
// site's navigation (its asset addresses are absolute, so it works at any depth), else plain text.
response not_found_page(const site_settings& site, const request& req)
{
    if (site.web_fd >= 0)
        if (auto file = open_beneath(site.web_fd, {"404.html"}))
            if (auto bytes = read_bytes(file->fd.get(), 0, static_cast<std::uint64_t>(file->info.st_size)))
                return text_response(http::status::not_found, req, "text/html; charset=utf-8", std::move(*bytes));
    return not_found(req);
}

response site_address_page(const site_settings& site, const request& req)
{
    if (site.web_has_index)
        if (auto page = from_folder(site.web_fd, {"index.html"}, req, file_owner::front_end))
            return std::move(*page);
    static const std::string page = built_in_page_text();
    return text_response(http::status::ok, req, "text/html; charset=utf-8", page);
}

// list-offsets/_post/.../NAME.xml.offsets names the offsets of the post list _post/.../NAME.xml.
route list_offsets_route_of(std::vector<std::string> segments, const request& req)
{
    std::string& name = segments.back();
    if (name.size() <= list_offsets_extension.size() ||
        name.substr(name.size() - list_offsets_extension.size()) != list_offsets_extension)
        return not_found(req);
    name.resize(name.size() - list_offsets_extension.size());
    segments.erase(segments.begin());
    std::string path;
    for (const std::string& segment : segments)
        path += (path.empty() ? "" : "/") + segment;
    if (!is_post_list_path(path))
        return not_found(req);
    return list_offsets_route{std::move(segments)};
}

// Beyond this a page of hits is past any search's end.
constexpr std::size_t largest_from = 1'000'000'000;

std::optional<std::size_t> parse_from(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value <= largest_from ? std::optional(value) : std::nullopt;
}

route search_route_of(const request& req)
{
    std::optional<std::size_t> from;
    if (const auto from_text = query_value(req.target(), "from")) {
        from = parse_from(*from_text);
        if (!from)
            return response(plain_response(http::status::bad_request, req, "from needs a number of hits\n"));
    }
    auto keyword = query_value(req.target(), "q");
    if (!keyword)
        return response(plain_response(http::status::bad_request, req, "search needs ?q=KEYWORD\n"));
    if (keyword->size() > max_keyword_bytes)
        return response(plain_response(http::status::uri_too_long, req, "keyword longer than 4096 bytes\n"));
    return search_route{std::move(*keyword), from};
}

} // namespace

string_response plain_response(http::status status, const request& req, std::string body)
{
    string_response res = text_response(status, req, "text/plain; charset=utf-8", std::move(body));
    if (status == http::status::method_not_allowed)
        res.set(http::field::allow, "GET, HEAD");
    return res;
}

namespace {

// `res` with the connection closed after it: the rest of the request cannot be trusted.
response closing(string_response res)
{
    res.keep_alive(false);
    return res;
}

// A request the server does not take whatever it names: one for another
// host (a rebinding page's), an HTTP/1.1 one without Host, one whose body
// comes in a transfer coding the server does not know.
std::optional<response> refusal_of(const request& req, const site_settings& site)
{
    const auto host = req.find(http::field::host);
    if (host == req.end()) {
        if (req.version() >= 11)
            return closing(plain_response(http::status::bad_request, req, "no Host header\n"));
    } else if (!host_is_allowed(host->value(), site.hosts)) {
        return response(plain_response(http::status::misdirected_request, req,
                                       "this server does not answer for that host; see --allow-host\n"));
    }
    const auto coding = req.find(http::field::transfer_encoding);
    if (coding != req.end() && !beast::iequals(coding->value(), "chunked"))
        return closing(plain_response(http::status::not_implemented, req, "unknown transfer coding\n"));
    return std::nullopt;
}

} // namespace

route route_request(const request& req, const site_settings& site)
{
    if (auto refused = refusal_of(req, site))
        return std::move(*refused);
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return response(plain_response(http::status::method_not_allowed, req, "only GET and HEAD\n"));
    const auto segments = checked_segments(req.target());
    if (!segments)
        return not_found_page(site, req);
    if (segments->empty() || *segments == std::vector<std::string>{"index.html"})
        return site_address_page(site, req);
    if (*segments == std::vector<std::string>{"search"})
        return search_route_of(req);
    if (*segments == std::vector<std::string>{"events"})
        return events_route{};
    if (segments->front() == list_offsets_folder_name)
        return list_offsets_route_of(*segments, req);
    if (segments->front() == "assets")
        if (auto asset = from_folder(site.web_fd, *segments, req, file_owner::front_end))
            return std::move(*asset);
    if (auto file = from_folder(site.root_fd, *segments, req, file_owner::site))
        return std::move(*file);
    return not_found_page(site, req);
}

response list_offsets_response(list_offsets_cache& cache, const site_settings& site,
                               const list_offsets_route& target, const request& req)
{
    const auto list = open_site_file(site.root_fd, target.list_segments);
    if (!list)
        return not_found(req);
    std::string path;
    for (const std::string& segment : target.list_segments)
        path += "/" + segment;
    const auto text = cache.text_of(path, *list);
    if (!text)
        return not_found(req);
    string_response res = text_response(http::status::ok, req, "text/plain; charset=utf-8", *text);
    res.set(http::field::cache_control, "no-cache");
    return res;
}

string_response search_response(const search_child_result& result, const request& req)
{
    switch (result.outcome) {
    case search_outcome::found:
    case search_outcome::invalid_keyword: {
        string_response res = text_response(http::status::ok, req, "application/xml; charset=utf-8", result.body);
        res.set(http::field::cache_control, "no-cache");
        if (result.outcome == search_outcome::invalid_keyword)
            res.set("X-Mdindex-Keyword", "invalid");
        return res;
    }
    case search_outcome::too_complex:
        return plain_response(http::status::unprocessable_entity, req,
                              "keyword too complex: " + result.body.substr(0, result.body.find('\n')) + "\n");
    case search_outcome::over_budget: {
        string_response res = plain_response(http::status::service_unavailable, req,
                                             "search stopped: it needed more processor time or memory than a "
                                             "search may take\n");
        res.set(http::field::retry_after, "5");
        return res;
    }
    case search_outcome::not_started:
        return short_of_resources_response(req);
    case search_outcome::failed:
        break;
    }
    return search_failed_response(req);
}

string_response search_run_response(const search_run& run, const request& req)
{
    string_response res = search_response(run.result(), req);
    res.set("X-Mdindex-Search-Run", std::to_string(run.id()));
    res.set("X-Mdindex-Search-Walk", std::to_string(run.walk_id()));
    return res;
}

std::string search_stream_head_text(const search_run& run, const request& req)
{
    const bool chunked = req.version() >= 11;
    std::string head = std::string(chunked ? "HTTP/1.1" : "HTTP/1.0") +
                       " 200 OK\r\n"
                       "Content-Type: application/xml; charset=utf-8\r\n"
                       "Cache-Control: no-cache\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "X-Mdindex-Search-Run: " +
                       std::to_string(run.id()) + "\r\nX-Mdindex-Search-Walk: " + std::to_string(run.walk_id()) +
                       "\r\n";
    if (run.keyword_invalid())
        head += "X-Mdindex-Keyword: invalid\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n" : "";
    head += chunked && req.keep_alive() ? "" : "Connection: close\r\n";
    return head + "\r\n";
}

string_response searches_busy_response(const request& req)
{
    string_response busy =
        plain_response(http::status::service_unavailable, req, "too many searches at once; try again\n");
    busy.set(http::field::retry_after, "1");
    return busy;
}

string_response event_streams_busy_response(const request& req)
{
    string_response res = plain_response(http::status::service_unavailable, req, "too many event streams open\n");
    res.set(http::field::retry_after, "5");
    return res;
}

string_response short_of_resources_response(const request& req)
{
    string_response res = plain_response(http::status::service_unavailable, req,
                                         "the server is short of file descriptors or memory; try again\n");
    res.set(http::field::retry_after, "1");
    return res;
}

string_response search_failed_response(const request& req)
{
    return plain_response(http::status::internal_server_error, req, "search failed\n");
}

request closing_request()
{
    request req{http::verb::get, "/", 11};
    req.keep_alive(false);
    return req;
}

string_response parse_error_response(const boost::beast::error_code& error, const request& req)
{
    http::status status = http::status::bad_request;
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        status = http::status::request_header_fields_too_large;
    else if (error == http::error::unexpected_body || error == http::error::body_limit)
        status = http::status::payload_too_large;
    return plain_response(status, req, std::string(obsolete_reason(status)) + "\n");
}

empty_response event_stream_head_response(const request& req)
{
    empty_response head{http::status::ok, req.version()};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-cache");
    head.set("X-Content-Type-Options", "nosniff");
    head.keep_alive(req.keep_alive());
    return head;
}

std::string update_event_text(int status)
{
    return "event: update\ndata: {\"status\": " + std::to_string(status) + "}\n\n";
}

std::string change_event_text(const std::string& address)
{
    return "event: change\ndata: {\"path\": \"" + address + "\"}\n\n";
}

unsigned http_status_of(const response& res)
{
    return std::visit([](const auto& message) { return message.result_int(); }, res);
}
