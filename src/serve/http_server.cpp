// The accept loop. With every place taken, the connection that has waited
// longest for a request is closed for the new one; with none waiting, the
// new one is closed at once rather than queued.
#include "serve/http_server.hpp"

#include "serve/http_session.hpp"
#include "io/report.hpp"
#include "serve/server_state.hpp"

#include <algorithm>

namespace {

// After an accept failure (out of descriptors, say) accepting pauses, for
// longer while the failures go on; they are told at most once a second.
constexpr auto first_pause = std::chrono::milliseconds(50);
constexpr auto longest_pause = std::chrono::milliseconds(1000);
constexpr auto report_interval = std::chrono::seconds(1);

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

void http_server::pause_accepting(const boost::system::error_code& error)
{
    // Out of descriptors: the connection that has waited longest for a request gives its own up.
    if (error == net::error::no_descriptors || error.value() == ENFILE)
        state_.waiting.close_oldest();
    const auto now = std::chrono::steady_clock::now();
    ++failures_untold_;
    if (now - last_told_ >= report_interval) {
        boost::system::error_code ignored;
        const auto where = acceptor_.local_endpoint(ignored);
        report(where.address().to_string() + ":" + std::to_string(where.port()),
               "cannot accept a connection: " + error.message() +
                   (failures_untold_ > 1 ? " (" + std::to_string(failures_untold_) + " times)" : ""));
        last_told_ = now;
        failures_untold_ = 0;
    }
    pause_ = std::clamp(2 * pause_, std::chrono::milliseconds(first_pause), std::chrono::milliseconds(longest_pause));
    retry_.expires_after(pause_);
    retry_.async_wait([this](boost::system::error_code waited) {
        if (!waited)
            accept_next();
    });
}

void http_server::accept_next()
{
    net::io_context& worker = *workers_[next_worker_++ % workers_.size()];
    acceptor_.async_accept(worker, [this](boost::system::error_code error,
                                                         net::ip::tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor_.is_open())
            return;
        if (error)
            return pause_accepting(error);
        pause_ = std::chrono::milliseconds(0);
        if (state_.open_connections >= state_.site.max_connections && !state_.waiting.close_oldest()) {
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
