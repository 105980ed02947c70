/*
 * Runs an echo server whose accept loop and per-connection echo coroutines all live on one
 * io_context, driven by a thread the constructor starts. The accept loop registers each socket in
 * the shared set before spawning its echo task, and each task removes its socket when it ends. The
 * destructor posts the closing of the acceptor and sockets onto that same thread, so every
 * coroutine finishes, run() returns, and the join completes. Only the accepted counter is read
 * from other threads.
 */
#include "support/tcp_echo.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <thread>

namespace zorvane::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Held behind a unique_ptr so its address stays fixed for the thread and coroutines that keep a
// reference to it.
struct TcpEcho::State {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  // Open connections, so that stopping can close them; touched on the
  // context's thread only.
  std::set<std::shared_ptr<tcp::socket>> sockets;
  // Atomic because accepted() reads it on the test's thread while the context's thread increments
  // it.
  std::atomic<std::size_t> accepted{0};
  std::thread thread;
};

namespace {

asio::awaitable<void> echo(TcpEcho::State& state, std::shared_ptr<tcp::socket> socket) {
  // This 64 KiB buffer lives in the coroutine frame, one per connection.
  std::array<char, 65536> buffer;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*socket, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  // On eof every byte read has already been written back, so shutting the send side lets the
  // client read to its end. Any other error just closes the socket.
  if (ec == asio::error::eof) socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  // This drops only the set's copy; the coroutine's own shared_ptr keeps the socket alive until
  // the frame ends.
  state.sockets.erase(socket);
}

asio::awaitable<void> accept_loop(TcpEcho::State& state) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state.context);
    boost::system::error_code ec;
    co_await state.acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    // Once the destructor's posted close runs, the pending accept fails and the loop ends, leaving
    // run() nothing to wait on.
    if (ec == asio::error::operation_aborted || !state.acceptor.is_open()) co_return;
    if (ec) continue;  // a client that went away before the accept finished
    state.accepted.fetch_add(1);
    // A failure here lands in ec and is ignored, and the next iteration declares ec afresh.
    socket->set_option(tcp::no_delay(true), ec);
    state.sockets.insert(socket);
    asio::co_spawn(state.context, echo(state, socket), asio::detached);
  }
}

}  // namespace

TcpEcho::TcpEcho() : state_(std::make_unique<State>()) {
  // Port 0 lets the kernel pick a free port, which is read back below.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() has pending work and does not return at once.
  asio::co_spawn(state_->context, accept_loop(*state_), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

TcpEcho::~TcpEcho() {
  // Closing everything on the context's own thread lets every task finish, so
  // run() returns by itself with nothing left pending.
  asio::post(state_->context, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (const auto& socket : state->sockets) socket->close(ignored);
  });
  // The join must finish before state_ is freed after this body, because the thread still uses
  // State.
  state_->thread.join();
}

std::size_t TcpEcho::accepted() const { return state_->accepted.load(); }

}  // namespace zorvane::test
