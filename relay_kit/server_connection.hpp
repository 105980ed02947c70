#pragma once
// One accepted connection of a relay: TLS, HTTP requests, and a WebSocket once
// a request upgrades. Beast stays inside server_connection.cpp; both relays
// serve their connections through these awaitables. Failures come back as
// Error values whose detail is the network layer's own words, which the
// relays' event lines show.
//
// Threading: a connection belongs to the executor of the socket it was made
// from (a loop's executor, or a strand of it), and its reader runs there.
// Tasks of other loops may use it only through server_send, server_watch,
// server_abort and server_ended, which carry the work over to the
// connection's own executor by themselves (a close goes through a task
// spawned on server_executor). The connection takes turns among its writers
// by itself: any number of tasks may send at once, and each message, ping or
// close goes out whole before the next. At most one read
// (server_read_request or server_receive) may be pending; pings and close
// frames are answered only while one is.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.hpp"

namespace zorvane::kit {

struct ServerConnection;
// Shared by the tasks that use it (its reader, its writers); the last owner
// to let go closes the socket.
using ServerConnectionPtr = std::shared_ptr<ServerConnection>;

// Takes over an accepted socket (no-delay is set on it). `server_name` goes in
// the Server header of every answer. `tls` must outlive the connection.
ServerConnectionPtr new_server_connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                          std::string server_name);

// The executor the connection belongs to.
boost::asio::any_io_executor server_executor(const ServerConnection& connection);

// Closes the socket when `after` has passed, unless server_clear_deadline
// comes first: what a handshake or an upgrade may take at most.
void server_set_deadline(ServerConnection& connection, std::chrono::steady_clock::duration after);
void server_clear_deadline(ServerConnection& connection);

// The TLS handshake. An ErrorKind::tls error with the TLS layer's words when
// it fails.
boost::asio::awaitable<Error> server_handshake(ServerConnection& connection);
// Whether that handshake resumed a session from a ticket.
bool server_tls_resumed(const ServerConnection& connection);

struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = false;
  bool upgrade = false;  // a WebSocket upgrade
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body{};
};

struct HttpRequestResult {
  HttpRequest request;     // when there is no error
  Error error{};           // why reading failed
  bool peer_left = false;  // that error is only the peer ending the connection between requests
};

// The next request, its body at most `body_limit` bytes.
boost::asio::awaitable<HttpRequestResult> server_read_request(ServerConnection& connection,
                                                              std::size_t body_limit);

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;  // empty: the reason phrase and a newline
  std::vector<std::pair<std::string, std::string>> headers{};
  bool keep_alive = false;
  bool head = false;  // the answer to HEAD: headers only
  std::string reason{};  // a reason phrase of our own; empty: the status's usual one
};

// Writes a plain HTTP answer. Returns whether it went out.
boost::asio::awaitable<bool> server_answer(ServerConnection& connection, const HttpAnswer& answer);

// Refuses the upgrade that the last request asked for with `status` and its
// reason phrase (`reason` when given), then ends TLS. The connection is done
// afterwards.
boost::asio::awaitable<void> server_refuse_upgrade(ServerConnection& connection, unsigned status,
                                                   std::string reason = {});

using ControlCallback = std::function<void(std::string_view kind, std::string_view payload)>;

struct UpgradeOptions {
  std::size_t message_limit = 1u << 20;  // a longer message (or frame) is a receive error
  // Shows every ping, pong and close frame received ("ping", "pong", "close").
  ControlCallback on_control{};
  // How long a close handshake may take before the socket is closed.
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(10);
  // Keep-alive from the upgrade on, as server_watch sets it; zero: none.
  std::chrono::steady_clock::duration idle_ping{};
};

// Accepts the upgrade that the last request asked for; an ErrorKind::websocket
// error when it fails.
boost::asio::awaitable<Error> server_accept_upgrade(ServerConnection& connection, UpgradeOptions options);

// Changes the receive limit of an upgraded connection, from the next message.
void server_message_limit(ServerConnection& connection, std::size_t limit);
// Keep-alive (app/liveness.hpp) of an upgraded connection, with P =
// `ping_after`: while a receive is pending, a ping goes out after P without
// a frame from the peer, and after 2P without one the connection ends (the
// receive fails, its detail saying so); while none is pending (its reader
// holds back, waiting for a slow writer elsewhere), nothing is counted
// against the peer, and an unasked pong goes out after P/2 without a frame
// of ours, so that the peer still hears from us. Any frame counts, data
// included. Zero turns it off; a change starts the silence afresh.
void server_watch(ServerConnection& connection, std::chrono::steady_clock::duration ping_after);

enum class MessageKind { text, binary };

// Close codes the relays send.
constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_POLICY = 1008;  // the peer broke the protocol
constexpr std::uint16_t CLOSE_INTERNAL_ERROR = 1011;

// Each completes once written, or with an ErrorKind::io error.
boost::asio::awaitable<Error> server_send(ServerConnection& connection, MessageKind kind, std::string_view payload);
boost::asio::awaitable<Error> server_ping(ServerConnection& connection);
// Sends a close frame and completes once the peer's close has been read (by
// the pending receive, or by the close itself when none is pending), or the
// close timeout closed the socket. Does nothing once the connection has ended
// or a close has gone out.
boost::asio::awaitable<Error> server_close(ServerConnection& connection, std::uint16_t code);

// How a WebSocket ended.
enum class EndHow { close_frame, eof, error };
struct ServerEnd {
  EndHow how = EndHow::error;
  std::string detail;  // the close code and reason, or the error's description
};
const char* end_how_name(EndHow how);  // "close-frame", "eof", "error"

struct ServerItem {
  bool ok = false;  // false: the connection has ended, see `end`
  MessageKind kind = MessageKind::binary;
  // Valid until the next server_receive on the same connection.
  std::string_view payload;
  ServerEnd end;
};

// The next text or binary message of an upgraded connection. One that
// keep-alive gave up ends with EndHow::error and a detail that begins
// "nothing from the peer for".
boost::asio::awaitable<ServerItem> server_receive(ServerConnection& connection);

// Whether the WebSocket has ended (a receive reported its end).
bool server_ended(const ServerConnection& connection);

// Ends TLS after plain HTTP answers (close_notify), then closes.
boost::asio::awaitable<void> server_shutdown(ServerConnection& connection);

// Closes the socket at once; pending operations complete with errors.
void server_abort(ServerConnection& connection) noexcept;

}  // namespace zorvane::kit
