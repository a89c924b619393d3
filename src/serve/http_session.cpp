// A connection's life. Every wait on the client is bounded: the idle timeout
// covers the time until a request's first byte, the head timeout the rest of
// its head; only an event stream waits longer, and it notices a vanished
// client by its pings.
#include "serve/http_session.hpp"

#include "catalogue/site_layout.hpp"
#include "io/work_pool.hpp"
#include "io/report.hpp"
#include "serve/search_runs.hpp"
#include "serve/server_state.hpp"
#include "writers/search_xml.hpp"

#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

namespace {

constexpr std::size_t max_head_bytes = 8 * 1024;
constexpr auto write_timeout = std::chrono::seconds(60);
// Events a client may leave unread before its stream is closed.
constexpr std::size_t max_queued_events = 64;

void set_corked(net::ip::tcp::socket& socket, bool corked)
{
    const int value = corked ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

} // namespace

http_session::http_session(net::ip::tcp::socket&& socket, server_state& state)
    : stream_(std::move(socket)), buffer_(max_head_bytes * 2), send_deadline_(stream_.get_executor()),
      wait_deadline_(stream_.get_executor()), state_(state)
{
    ++state_.open_connections;
}

http_session::~http_session()
{
    if (listener_key_)
        state_.events.forget(*listener_key_);
    stop_waiting();
    give_up_places();
}

// A place is given up once, when the connection is closed or closed for a
// newcomer (then at once, on the listener's thread, so the listener never
// closes two connections for one newcomer).
void http_session::give_up_connection_place()
{
    if (holds_connection_place_.exchange(false))
        --state_.open_connections;
}

void http_session::give_up_places()
{
    give_up_connection_place();
    if (is_event_stream_) {
        is_event_stream_ = false;
        --state_.event_streams;
    }
}

void http_session::start()
{
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
}

// Waiting for a request has two bounds: the idle timeout until its first
// byte, then the head timeout for the rest of its head, so a head sent a byte
// at a time holds its place no longer than an idle connection. Meanwhile the
// connection may be closed for a newcomer, oldest first.
void http_session::read_request()
{
    parser_.emplace();
    parser_->header_limit(max_head_bytes);
    if (!waiting_key_) {
        waiting_key_ = state_.waiting.enter([weak = weak_from_this(), executor = stream_.get_executor()] {
            if (auto self = weak.lock())
                self->give_up_connection_place();
            net::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->close();
            });
        });
    }
    if (buffer_.size() > 0)
        return read_head(); // the next request came with the last one
    wait_deadline_.expires_after(state_.site.idle_timeout);
    wait_deadline_.async_wait([weak = weak_from_this()](beast::error_code error) {
        if (auto self = weak.lock(); self && !error)
            self->close();
    });
    stream_.socket().async_wait(net::socket_base::wait_read, [self = shared_from_this()](beast::error_code error) {
        self->wait_deadline_.cancel();
        if (error || self->closed_)
            return self->close();
        self->read_head();
    });
}

void http_session::read_head()
{
    stream_.expires_after(state_.site.head_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
}

void http_session::stop_waiting()
{
    if (waiting_key_) {
        state_.waiting.leave(*waiting_key_);
        waiting_key_.reset();
    }
}

void http_session::on_read(beast::error_code error)
{
    stop_waiting();
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == net::error::operation_aborted || error == net::error::connection_reset ||
        error == net::error::eof)
        return close();
    if (error)
        return answer_parse_error(error);
    current_ = parser_->release();
    route next = route_request(current_, state_.site);
    if (auto* search = std::get_if<search_route>(&next))
        return run_search(std::move(search->keyword), search->from);
    if (auto* offsets = std::get_if<list_offsets_route>(&next))
        return answer(list_offsets_response(state_.offsets, state_.site, *offsets, current_));
    if (std::holds_alternative<events_route>(next)) {
        if (current_.method() == http::verb::get)
            return start_event_stream();
        return answer(event_stream_head_response(current_));
    }
    answer(std::move(std::get<response>(next)));
}

void http_session::answer_parse_error(const beast::error_code& error)
{
    current_ = closing_request();
    answer(parse_error_response(error, current_));
}

void http_session::answer(response res)
{
    log(http_status_of(res));
    if (auto* file = std::get_if<file_reply>(&res))
        return send_file(std::move(*file));
    stream_.expires_after(write_timeout);
    std::visit(
        [this](auto& message) {
            using message_type = std::decay_t<decltype(message)>;
            if constexpr (!std::is_same_v<message_type, file_reply>) {
            auto owned = std::make_shared<message_type>(std::move(message));
            const bool keep_alive = owned->keep_alive();
            http::async_write(stream_, *owned,
                              [self = shared_from_this(), owned, keep_alive](beast::error_code error, std::size_t) {
                                  self->after_write(keep_alive, error);
                              });
            }
        },
        res);
}

void http_session::send_file(file_reply reply)
{
    auto owned = std::make_shared<file_reply>(std::move(reply));
    auto head = std::make_shared<http::response_serializer<http::empty_body>>(owned->head);
    // Corked, the head goes out in the first full segment of the file's bytes
    // instead of a small segment of its own.
    set_corked(stream_.socket(), true);
    stream_.expires_after(write_timeout);
    send_deadline_.expires_after(write_timeout);
    send_deadline_.async_wait([weak = std::weak_ptr<http_session>(shared_from_this())](beast::error_code error) {
        if (auto self = weak.lock(); self && !error)
            self->close();
    });
    http::async_write_header(stream_, *head, [self = shared_from_this(), owned, head](beast::error_code error, std::size_t) {
        if (error)
            return self->close();
        self->send_file_bytes(owned, static_cast<off_t>(owned->first));
    });
}

// Sends until the socket is full, then waits for it to drain.
void http_session::send_file_bytes(std::shared_ptr<file_reply> reply, off_t offset)
{
    auto& socket = stream_.socket();
    beast::error_code error;
    socket.native_non_blocking(true, error);
    const auto end = static_cast<off_t>(reply->end);
    while (offset < end && !error) {
        const ssize_t sent = ::sendfile(socket.native_handle(), reply->fd.get(), &offset,
                                        static_cast<std::size_t>(end - offset));
        if (sent > 0 || (sent < 0 && errno == EINTR))
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            socket.async_wait(net::ip::tcp::socket::wait_write,
                              [self = shared_from_this(), reply, offset](beast::error_code waited) {
                                  if (waited)
                                      return self->close();
                                  self->send_file_bytes(reply, offset);
                              });
            return;
        }
        return close(); // an error, or the file shrank under us: the length sent cannot be kept
    }
    send_deadline_.cancel();
    set_corked(socket, false);
    after_write(reply->keep_alive(), error);
}

void http_session::after_write(bool keep_alive, beast::error_code error)
{
    sending_answer_.reset();
    if (error || !keep_alive)
        return close();
    read_request();
}

namespace {

// The bytes of a search answer sent at a time.
constexpr std::size_t search_chunk_bytes = 64 * 1024;

std::string hex_text(std::size_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do
        text.insert(text.begin(), digits[value % 16]);
    while ((value /= 16) != 0);
    return text;
}

bool has_document(search_outcome outcome)
{
    return outcome == search_outcome::found || outcome == search_outcome::invalid_keyword;
}

} // namespace

void http_session::run_search(std::string keyword, std::optional<std::size_t> from)
{
    bool started = false;
    auto run = state_.shared_searches.find_or_add(keyword, [this] { return state_.searches.try_enter(); }, started);
    if (!run)
        return answer(searches_busy_response(current_));
    // A HEAD request, and one for the whole document, wait for the end:
    // search.xml has the count and the time before the hits.
    const bool for_pages = from && current_.method() == http::verb::get;
    run->join(for_pages);
    if (started)
        state_.shared_searches.start(run, stream_.get_executor(), state_.site.search_limits,
                                     indexed_post_count(state_.site.root_fd), [&gate = state_.searches] { gate.leave(); });
    waiting_run_ = run;
    watch_client_during_search();
    const std::size_t wait_beyond = for_pages ? *from : std::numeric_limits<std::size_t>::max();
    run->when_beyond(wait_beyond, [self = shared_from_this(), run, from, for_pages] {
        net::post(self->stream_.get_executor(), [self, run, from, for_pages] {
            self->waiting_run_.reset();
            if (self->closed_)
                return; // its client went away, and left the run then
            if (!for_pages || (run->done() && !has_document(run->outcome()))) {
                run->leave();
                self->sending_answer_ = self->state_.shared_searches.answer_sending();
                return self->answer(search_run_response(*run, self->current_));
            }
            self->start_search_stream(run, *from);
        });
    });
}

// A client that goes away while it waits for a whole search, or for the
// first hits of a page, is closed, and leaves the run, which stops once no
// one waits for it unless it is read for pages: the connection
// turning readable with nothing to read is its end. Bytes of a next request
// end the watch; they wait for the reply to this one.
void http_session::watch_client_during_search()
{
    stream_.socket().async_wait(net::socket_base::wait_read, [self = shared_from_this()](beast::error_code error) {
        if (!self->waiting_run_)
            return;
        char byte;
        const ssize_t got = error ? -1 : ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return;
        if (got < 0 && !error && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return self->watch_client_during_search();
        const auto run = std::move(self->waiting_run_);
        self->waiting_run_.reset();
        self->close();
        run->leave();
    });
}

void http_session::start_search_stream(std::shared_ptr<search_run> run, std::size_t from)
{
    log(200);
    search_chunked_ = current_.version() >= 11;
    search_keep_alive_ = search_chunked_ && current_.keep_alive();
    std::string first = search_stream_head_text(*run, current_);
    std::string body(search_stream_head);
    const std::size_t next = run->read_items(from, body, search_chunk_bytes);
    send_search_bytes(std::move(first), std::move(body), std::move(run), next);
}

// Sends `head` (raw) and `body` (as a chunk), then what the run has next.
void http_session::send_search_bytes(std::string head, std::string body, std::shared_ptr<search_run> run,
                                     std::size_t next)
{
    auto text = std::make_shared<std::string>(std::move(head));
    if (!body.empty())
        *text += search_chunked_ ? hex_text(body.size()) + "\r\n" + body + "\r\n" : body;
    stream_.expires_after(write_timeout);
    net::async_write(stream_.socket(), net::buffer(*text),
                     [self = shared_from_this(), text, run = std::move(run), next](beast::error_code error, std::size_t) {
                         if (error) {
                             run->leave();
                             return self->close();
                         }
                         self->continue_search_stream(run, next);
                     });
}

void http_session::continue_search_stream(std::shared_ptr<search_run> run, std::size_t next)
{
    std::string body;
    const bool was_done = run->done();
    const std::size_t after = run->read_items(next, body, search_chunk_bytes);
    if (!body.empty())
        return send_search_bytes({}, std::move(body), std::move(run), after);
    if (!was_done) {
        run->when_beyond(next, [self = shared_from_this(), run, next] {
            net::post(self->stream_.get_executor(), [self, run, next] { self->continue_search_stream(run, next); });
        });
        return;
    }
    run->leave();
    // A run stopped half way has no end to send: the connection is cut, so
    // the client sees no document rather than a short one.
    if (!has_document(run->outcome()))
        return close();
    std::string tail = run->stream_tail();
    auto text = std::make_shared<std::string>(search_chunked_ ? hex_text(tail.size()) + "\r\n" + tail + "\r\n0\r\n\r\n" : tail);
    stream_.expires_after(write_timeout);
    net::async_write(stream_.socket(), net::buffer(*text), [self = shared_from_this(), text](beast::error_code error, std::size_t) {
        self->after_write(self->search_keep_alive_, error);
    });
}

void http_session::start_event_stream()
{
    if (state_.event_streams.fetch_add(1) >= state_.site.max_event_streams) {
        --state_.event_streams;
        return answer(event_streams_busy_response(current_));
    }
    // From here on the connection counts among the event streams only.
    is_event_stream_ = true;
    give_up_connection_place();
    log(200);
    stream_.expires_never();
    std::weak_ptr<http_session> weak = shared_from_this();
    listener_key_ = state_.events.listen([weak](const std::string& text) {
        if (auto self = weak.lock())
            net::post(self->stream_.get_executor(), [self, text] { self->queue_event_text(text); });
    });
    queue_event_text(std::string(event_stream_opening));
    ping_.emplace(stream_.get_executor());
    schedule_ping();
    watch_for_close();
}

void http_session::queue_event_text(std::string text)
{
    if (closed_)
        return;
    if (outbox_.size() >= max_queued_events)
        return close();
    outbox_.push_back(std::move(text));
    if (!writing_)
        write_next_event();
}

void http_session::write_next_event()
{
    writing_ = true;
    net::async_write(stream_.socket(), net::buffer(outbox_.front()),
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                         self->writing_ = false;
                         if (error)
                             return self->close();
                         self->outbox_.pop_front();
                         if (!self->outbox_.empty() && !self->closed_)
                             self->write_next_event();
                     });
}

void http_session::schedule_ping()
{
    ping_->expires_after(state_.site.ping_interval);
    ping_->async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || self->closed_)
            return;
        self->queue_event_text(std::string(ping_event_text));
        self->schedule_ping();
    });
}

// An event stream client sends nothing more; a read ends only when it goes away.
void http_session::watch_for_close()
{
    stream_.socket().async_read_some(net::buffer(discard_),
                                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                                         if (error)
                                             return self->close();
                                         self->watch_for_close();
                                     });
}

void http_session::close()
{
    if (closed_)
        return;
    closed_ = true;
    sending_answer_.reset();
    stop_waiting();
    give_up_places();
    wait_deadline_.cancel();
    if (ping_)
        ping_->cancel();
    if (listener_key_) {
        state_.events.forget(*listener_key_);
        listener_key_.reset();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
}

void http_session::log(unsigned status) const
{
    if (state_.site.log)
        report(current_.target(),
               std::string(current_.method_string()) + " " + std::to_string(status));
}
