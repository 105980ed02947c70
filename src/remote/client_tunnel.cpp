#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include "remote/client_tunnel.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "relay/relay_connection.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A masked client frame carries 8 bytes of header for payloads of 126 bytes
// and more. The TLS stream joins header and payload into one write only while
// both fit in 16 KiB, so a read of at most 16376 bytes always leaves as one
// frame in one TLS record; a full 16384-byte read would cost a second, tiny
// record and twice the send calls.
constexpr std::size_t FRAME_HEADER_BYTES = 8;
constexpr std::size_t READ_BUFFER_BYTES = 16384 - FRAME_HEADER_BYTES;

// Both ends of one tunnel, shared by its two directions; whichever direction
// ends the tunnel closes both, which fails the other's pending operation.
struct TunnelEnds {
  tcp::socket local;
  RelayConnectionPtr relay;
};

void close_both(TunnelEnds& ends) {
  boost::system::error_code ignored;
  ends.local.close(ignored);
  relay_abort(*ends.relay);
}

// A local end of stream only means the client has nothing more to say (it may
// have half-closed after its request): this direction stops, and the reply
// keeps flowing the other way. A read or send error ends the tunnel.
asio::awaitable<void> local_to_relay(std::shared_ptr<TunnelEnds> ends) {
  std::vector<char> buffer(READ_BUFFER_BYTES);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await ends->local.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return;
    if (ec) break;
    const std::string send_error = co_await relay_send(
        *ends->relay, RelayMessageKind::binary, std::string_view(buffer.data(), n));
    if (!send_error.empty()) break;
  }
  close_both(*ends);
}

// Pings never reach here (relay_receive answers them), so only binary data
// keeps the tunnel going; text, the end of the stream or an error ends it.
asio::awaitable<void> relay_to_local(std::shared_ptr<TunnelEnds> ends) {
  for (;;) {
    const RelayItem item = co_await relay_receive(*ends->relay);
    if (item.kind != RelayItemKind::binary) break;
    if (item.payload.empty()) continue;
    boost::system::error_code ec;
    co_await asio::async_write(ends->local, asio::buffer(item.payload.data(), item.payload.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  close_both(*ends);
}

}  // namespace

asio::awaitable<void> client_tunnel(std::string relay_url, AppState state, tcp::socket local) {
  // Nothing is read locally before the relay answers: what the client sends
  // meanwhile waits in its socket.
  RelayConnectResult connected = co_await relay_connect(std::move(relay_url));
  if (!connected.connection) {
    push_log(state, "远程连接失败：" + connected.error);
    co_return;
  }
  boost::system::error_code ec;
  // One ADB request is often a few small writes; Nagle would hold each behind
  // the previous one's delayed ACK.
  local.set_option(tcp::no_delay(true), ec);
  auto ends = std::make_shared<TunnelEnds>(TunnelEnds{std::move(local), std::move(connected.connection)});
  asio::co_spawn(co_await asio::this_coro::executor, local_to_relay(ends), rethrow_failure);
  co_await relay_to_local(std::move(ends));
}

}  // namespace zorvane
