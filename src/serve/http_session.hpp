// One connection: requests read one after the other (keep-alive), each
// answered from the site, by a search in a child process, or by turning the
// connection into an event stream.
#pragma once

#include "serve/responses.hpp"
#include "serve/search_runs.hpp"
#include "serve/server_state.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

class http_session : public std::enable_shared_from_this<http_session> {
public:
    http_session(net::ip::tcp::socket&& socket, server_state& state);
    ~http_session();
    void start();

private:
    void read_request();
    void read_head();
    void stop_waiting();
    void give_up_connection_place();
    void give_up_places();
    void on_read(boost::beast::error_code error);
    void answer(response res);
    void send_file(file_reply reply);
    void send_file_bytes(std::shared_ptr<file_reply> reply, off_t offset);
    void after_write(bool keep_alive, boost::beast::error_code error);
    void answer_parse_error(const boost::beast::error_code& error);
    void run_search(std::string keyword, std::optional<std::size_t> from);
    void watch_client_during_search();
    void start_search_stream(std::shared_ptr<search_run> run, std::size_t from);
    void send_search_bytes(std::string head, std::string body, std::shared_ptr<search_run> run, std::size_t next);
    void continue_search_stream(std::shared_ptr<search_run> run, std::size_t next);
    void start_event_stream();
    void queue_event_text(std::string text);
    void write_next_event();
    void schedule_ping();
    void watch_for_close();
    void close();
    void log(unsigned status) const;

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    request current_;
    net::steady_timer send_deadline_; // bounds a file's sending, which bypasses the stream's timeout
    net::steady_timer wait_deadline_; // bounds the wait for a request's first byte
    std::optional<std::uint64_t> waiting_key_; // while among the waiting connections
    bool is_event_stream_ = false; // counted among the event streams
    std::atomic<bool> holds_connection_place_{true}; // counted among the open connections
    server_state& state_;
    std::shared_ptr<search_run> waiting_run_; // while this connection waits for a whole search
    std::shared_ptr<void> sending_answer_;     // while it writes a whole search's answer

    // A search answer sent as its hits are found.
    bool search_chunked_ = false;
    bool search_keep_alive_ = false;

    // The event stream, once the connection has become one.
    std::deque<std::string> outbox_;
    bool writing_ = false;
    bool closed_ = false;
    std::optional<net::steady_timer> ping_;
    std::optional<std::uint64_t> listener_key_;
    char discard_[512];
};
