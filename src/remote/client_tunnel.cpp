#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include "remote/client_tunnel.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"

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
  TunnelEnds(tcp::socket socket, std::shared_ptr<ReadyRelay> ready)
      : local(std::move(socket)), relay(std::move(ready)), quiet(local.get_executor()) {}
  tcp::socket local;
  std::shared_ptr<ReadyRelay> relay;
  asio::steady_timer quiet;  // after the local end: the relay's silence
  bool local_ended = false;
  bool over = false;
  std::uint16_t close_code = 0;  // of the relay's close frame, when it ended the tunnel with one
};

void close_both(TunnelEnds& ends) {
  ends.over = true;
  boost::system::error_code ignored;
  ends.local.close(ignored);
  relay_abort(*ends.relay->relay);
  ends.quiet.cancel();
}

// Once the client has nothing more to say, the tunnel lives on while the
// relay keeps talking: relay_to_local moves the expiry on at each message.
asio::awaitable<void> end_when_relay_falls_silent(std::shared_ptr<TunnelEnds> ends) {
  ends->local_ended = true;
  ends->quiet.expires_after(QUIET_AFTER_LOCAL_END);
  while (!ends->over) {
    boost::system::error_code ec;
    co_await ends->quiet.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ends->over) co_return;
    // Cancelled, or moved on after it had fired: wait again.
    if (!ec && asio::steady_timer::clock_type::now() >= ends->quiet.expiry()) break;
  }
  close_both(*ends);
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
    if (ec == asio::error::eof) {
      co_await end_when_relay_falls_silent(std::move(ends));
      co_return;
    }
    if (ec) break;
    const Error send_error = co_await relay_send(
        *ends->relay->relay, RelayMessageKind::binary, std::string_view(buffer.data(), n));
    if (send_error) break;
  }
  close_both(*ends);
}

// What the relay sent before the hand-over goes first, then the outcome of
// the read that was pending then, then every later message. Pings and pongs
// never reach here: they belong to the link (relay_receive answers the
// relay's, and the connection's keep-alive sends its own), so they never
// end a tunnel. Binary data keeps it going; text, the end of the stream or
// an error ends it, a silent link included.
asio::awaitable<void> relay_to_local(std::shared_ptr<TunnelEnds> ends) {
  ReadyRelay& ready = *ends->relay;
  boost::system::error_code ec;
  if (!ready.early.empty()) {
    co_await asio::async_write(ends->local, asio::buffer(ready.early), asio::redirect_error(asio::use_awaitable, ec));
    std::string().swap(ready.early);
  }
  if (!ec) {
    RelayItem item = co_await first_item(ready);
    while (item.kind == RelayItemKind::binary) {
      if (ends->local_ended) ends->quiet.expires_after(QUIET_AFTER_LOCAL_END);
      if (!item.payload.empty())
        co_await asio::async_write(ends->local, asio::buffer(item.payload.data(), item.payload.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      item = co_await relay_receive(*ready.relay);
    }
    if (item.kind == RelayItemKind::end) ends->close_code = item.close_code;
  }
  close_both(*ends);
}

}  // namespace

asio::awaitable<void> client_tunnel(RelayPoolPtr relays, tcp::socket local, AppState state, StopSignalPtr cut) {
  // Nothing is read locally before a relay connection is had: what the
  // client sends meanwhile waits in its socket.
  TakenRelay taken = co_await take_relay(relays);
  if (!taken.relay) {
    // Empty: the run was stopped meanwhile, which says enough.
    if (taken.error) push_log(state, "远程连接失败：" + error_text(taken.error));
    co_return;
  }
  boost::system::error_code ec;
  // One ADB request is often a few small writes; Nagle would hold each behind
  // the previous one's delayed ACK.
  local.set_option(tcp::no_delay(true), ec);
  auto ends = std::make_shared<TunnelEnds>(std::move(local), std::move(taken.relay));
  // Registered when already cut: closes both at once, and the two
  // directions end as for any other close.
  StopRegistration cut_off;
  if (cut)
    cut_off = cut->on_stop([weak = std::weak_ptr<TunnelEnds>(ends)] {
      if (const auto both = weak.lock(); both && !both->over) close_both(*both);
    });
  asio::co_spawn(co_await asio::this_coro::executor, local_to_relay(ends), rethrow_failure);
  co_await relay_to_local(ends);
  // A grant ended under the tunnel: the pool says so at once.
  if (ends->close_code != 0) note_relay_close(relays, ends->close_code);
}

}  // namespace zorvane
