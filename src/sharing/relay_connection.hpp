#pragma once
// A WebSocket-over-TLS connection to the relay, as a client. The only file that
// includes Beast's WebSocket and TLS headers is relay_connection.cpp; this header
// keeps them out of everyone else's compile.
//
// Threading: a connection belongs to one task on one single-threaded
// io_context. At most one relay_send and one relay_receive may be pending at a
// time (one of each may run side by side). relay_abort must be called on that
// io_context's thread.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane {

struct RelayConnection;
struct RelayConnectionCloser {
  void operator()(RelayConnection* connection) const noexcept;
};
// Dropping the pointer closes the socket at once, without a closing handshake.
using RelayConnectionPtr = std::unique_ptr<RelayConnection, RelayConnectionCloser>;

struct RelayConnectResult {
  RelayConnectionPtr connection;  // null when connecting failed
  std::string error;              // one-line description when it failed
};

// Name lookup, TCP (no-delay), TLS (SNI, chain checked against the trusted
// roots, host name checked), then the WebSocket upgrade with only the standard
// headers. Error descriptions never contain the URL or its token.
boost::asio::awaitable<RelayConnectResult> relay_connect(std::string url);

enum class RelayMessageKind { text, binary };

// Sends one message as one frame and waits until it is written to the socket.
// Returns an empty string on success, otherwise the error description.
boost::asio::awaitable<std::string> relay_send(RelayConnection& connection, RelayMessageKind kind,
                                               std::string_view payload);

enum class RelayItemKind { text, binary, end, error };

struct RelayItem {
  RelayItemKind kind = RelayItemKind::end;
  // The message payload for text and binary; stays valid until the next
  // relay_receive on the same connection.
  std::string_view payload;
  std::string error;  // description, for kind == error
};

// Waits for the next text or binary message. Pings are answered and a close
// from the relay is answered (then reported as `end`) while this is pending.
// Messages over 64 MiB are an error.
boost::asio::awaitable<RelayItem> relay_receive(RelayConnection& connection);

// Closes the socket at once; pending operations complete with errors.
void relay_abort(RelayConnection& connection) noexcept;

}  // namespace zorvane
