#pragma once
// A WebSocket-over-TLS connection to the relay, as a client. The only file that
// includes Beast's WebSocket and TLS headers is relay_connection.cpp; this header
// keeps them out of everyone else's compile.
//
// Threading: a connection belongs to one single-threaded io_context (a run's
// loop) and is used only on its thread, relay_abort included. At most one
// relay_send and one relay_receive may be pending at a time (one of each may
// run side by side).

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "link/relay_trust.hpp"

namespace zorvane {

struct RelayConnection;
struct RelayConnectionCloser {
  void operator()(RelayConnection* connection) const noexcept;
};
// Dropping the pointer closes the socket at once, without a closing handshake.
using RelayConnectionPtr = std::unique_ptr<RelayConnection, RelayConnectionCloser>;

// How long the whole opening of a connection (lookup, TCP, TLS, upgrade) may
// take. A relay, or a box in front of it, that accepts TCP and then says
// nothing would otherwise hold the attempt for ever, without a word. Runs
// take it as an option: tests set it short, a build for slow links may raise it.
inline constexpr std::chrono::milliseconds RELAY_CONNECT_DEADLINE{30'000};

// The failure's text when the deadline passes: "IO error: " and a text that
// says the relay did not answer in time.
std::string connect_deadline_text(std::chrono::milliseconds deadline);

// A connection not made yet, on `executor`. It exists before relay_connect so
// that its owner can abort it while it connects.
RelayConnectionPtr new_relay_connection(const boost::asio::any_io_executor& executor);

// Name lookup, TCP (no-delay), TLS (SNI; without `trust`, chain checked
// against the trusted roots and host name checked; with it, the leaf's key
// checked against its pin, after every handshake, resumed ones included),
// then the WebSocket upgrade with only the standard headers, all within
// `deadline`. No error once connected; otherwise one whose text is one line
// and never contains the URL or its token. A key that is not the pinned one
// fails before anything is sent, and is reported to `trust`. Once aborted it
// fails with ErrorKind::closed_by_us. Call at most once.
boost::asio::awaitable<Error> relay_connect(RelayConnection& connection, std::string url,
                                                  std::chrono::milliseconds deadline = RELAY_CONNECT_DEADLINE,
                                                  RelayTrustPtr trust = nullptr);

enum class RelayMessageKind { text, binary };

// Sends one message as one frame and waits until it is written to the socket.
// No error once it is.
boost::asio::awaitable<Error> relay_send(RelayConnection& connection, RelayMessageKind kind,
                                               std::string_view payload);

enum class RelayItemKind { text, binary, end, error };

struct RelayItem {
  RelayItemKind kind = RelayItemKind::end;
  // The message payload for text and binary; stays valid until the next
  // relay_receive on the same connection.
  std::string_view payload;
  Error error{};        // for kind == error
  bool silent = false;  // an error because the relay stopped answering (keep-alive)
  // For kind == end: the code of the relay's close frame; 0 when it sent none.
  std::uint16_t close_code = 0;
};

// Waits for the next text or binary message. Pings are answered and a close
// from the relay is answered (then reported as `end`) while this is pending.
// Messages over 64 MiB are an error.
boost::asio::awaitable<RelayItem> relay_receive(RelayConnection& connection);

// Keep-alive (app/liveness.hpp), for every connection that waits for the
// relay or carries through it, with P = `ping_after`: while a relay_receive
// is pending, a ping goes out after P without a frame from the relay, and
// the receive fails with an "IO error: " that says the relay stopped
// answering when 2P pass without one; while none is pending (the user holds
// its reading back, its local side being slow), nothing is counted against
// the relay, and an unasked pong goes out after P/2 without a frame of ours,
// so that the relay still hears from us. Any frame counts, data included.
// Pings and pongs never reach the user: they are the link's, not data.
// Zero turns it off at once; a change starts the silence afresh.
void relay_keep_alive(RelayConnection& connection, std::chrono::milliseconds ping_after);

// Called once, on the connection's loop, when a relay_receive fails because
// the link failed (an "IO error": keep-alive gave up, the connection was cut
// or reset), before that receive returns; not after relay_abort, nor for a
// relay that broke the protocol.
void relay_on_loss(RelayConnection& connection, std::function<void(const Error&)> handler);

// Closes the socket at once (or ends the name lookup under way); pending
// operations complete with errors. Safe to call more than once.
void relay_abort(RelayConnection& connection) noexcept;

}  // namespace zorvane
