// The accept loop. A connection over the cap is closed at once rather than
// queued, so a flood of idle connections cannot starve the ones in use.
#include "serve/http_server.hpp"

#include "serve/http_session.hpp"
#include "io/report.hpp"
#include "serve/server_state.hpp"

namespace {

// How long to wait after an accept failure (out of descriptors, say) before the next try.
constexpr auto accept_retry = std::chrono::milliseconds(100);

} // namespace

http_server::http_server(net::io_context& io, std::vector<net::io_context*> workers,
                         const net::ip::tcp::endpoint& where, server_state& state)
    : workers_(std::move(workers)), acceptor_(io), retry_(io), state_(state)
{
    acceptor_.open(where.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(net::socket_base::max_listen_connections);
}

unsigned short http_server::port() const
{
    return acceptor_.local_endpoint().port();
}

void http_server::start()
{
    net::dispatch(acceptor_.get_executor(), [this] { accept_next(); });
}

void http_server::stop()
{
    net::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
    });
}

void http_server::accept_next()
{
    net::io_context& worker = *workers_[next_worker_++ % workers_.size()];
    acceptor_.async_accept(worker, [this](boost::system::error_code error,
                                                         net::ip::tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor_.is_open())
            return;
        if (error) {
            boost::system::error_code ignored;
            const auto where = acceptor_.local_endpoint(ignored);
            report(where.address().to_string() + ":" + std::to_string(where.port()),
                   "cannot accept a connection: " + error.message());
            retry_.expires_after(accept_retry);
            retry_.async_wait([this](boost::system::error_code waited) {
                if (!waited)
                    accept_next();
            });
            return;
        }
        if (state_.open_connections >= state_.site.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            // Replies go out whole in one or two writes; Nagle's wait would only delay them.
            boost::system::error_code ignored;
            socket.set_option(net::ip::tcp::no_delay(true), ignored);
            std::make_shared<http_session>(std::move(socket), state_)->start();
        }
        accept_next();
    });
}
