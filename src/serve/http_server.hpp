// The listener: accepts connections on one address, each served by its own
// session, under a cap on how many are open at once.
#pragma once

#include "serve/net.hpp"

#include <chrono>
#include <memory>
#include <vector>

struct server_state;

class http_server {
public:
    // Binds at once; throws boost::system::system_error when the address is
    // unusable. Connections are handed to the `workers` in turn: one
    // io_context per thread keeps the threads from contending for one queue.
    http_server(net::io_context& io, std::vector<net::io_context*> workers, const net::ip::tcp::endpoint& where,
                server_state& state);
    unsigned short port() const;
    void start();
    // Stops accepting; open connections end when the io_context stops.
    void stop();

private:
    void accept_next();
    void pause_accepting(const boost::system::error_code& error);

    const std::vector<net::io_context*> workers_;
    std::size_t next_worker_ = 0;
    net::ip::tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::chrono::milliseconds pause_{0};
    std::chrono::steady_clock::time_point last_told_{};
    std::size_t failures_untold_ = 0;
    server_state& state_;
};
