// The one file of the relays that holds Beast: TLS, HTTP and the WebSocket of
// an accepted connection.

#include "relay_kit/server_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <cctype>
#include <optional>

#include "app/liveness.hpp"
#include "app/loop_signal.hpp"

namespace zorvane::kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

using TlsStream = asio::ssl::stream<tcp::socket>;
using WsStream = websocket::stream<TlsStream>;

struct ServerConnection : std::enable_shared_from_this<ServerConnection> {
  ServerConnection(tcp::socket socket, asio::ssl::context& tls, std::string server_name)
      : ws(std::move(socket), tls),
        server_name(std::move(server_name)),
        write_done(ws.get_executor()),
        deadline(ws.get_executor()),
        close_timer(ws.get_executor()),
        watch(ws.get_executor()) {}

  WsStream ws;
  std::string server_name;
  bool resumed = false;

  beast::flat_buffer http_buffer;  // bytes read past the last request
  http::request<http::string_body> request;  // the last request read
  beast::flat_buffer message_buffer;

  // Beast allows one write-like operation (message, ping, close) at a time;
  // every writer takes its turn here. This is also the back-pressure of a
  // writer whose source is faster than the peer.
  bool writing = false;
  LoopSignal write_done;

  // The WebSocket has ended. Atomic because server_ended may ask from any
  // thread; everything else here is touched only on the connection's executor.
  std::atomic<bool> over{false};
  bool close_seen = false;  // the peer sent a close frame
  bool closing = false;     // our close handshake is under way
  bool close_sent = false;
  error_code close_error;   // how our close handshake ended
  std::chrono::steady_clock::duration close_timeout{};

  asio::steady_timer deadline;
  asio::steady_timer close_timer;

  // Keep-alive (app/liveness): the times it goes by and the timer that looks
  // at them.
  Liveness liveness;
  asio::steady_timer watch;
  unsigned watch_round = 0;     // a look armed before the last change is void
  bool control_waiting = false;  // a ping or pong of ours waits for its turn or is written
  bool silent = false;           // keep-alive gave the peer up
  bool aborted = false;
};

namespace {

awaitable<void> take_turn(ServerConnection& c) {
  while (c.writing) co_await c.write_done.wait();
  c.writing = true;
}

struct TurnRelease {
  ServerConnection& c;
  ~TurnRelease() {
    c.writing = false;
    c.write_done.notify();
  }
};

// Closes the socket when `timer` expires, unless the connection is gone.
void close_when_due(ServerConnection& c, asio::steady_timer& timer, std::chrono::steady_clock::duration after) {
  timer.expires_after(after);
  timer.async_wait([weak = c.weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (const auto connection = weak.lock()) server_abort(*connection);
  });
}

ServerEnd end_of(const ServerConnection& c, const error_code& ec) {
  // A peer that sent its close frame but then dropped the connection during
  // the TLS teardown still ended with a close frame. Beast keeps the peer's
  // close reason also when our own close handshake read it.
  if (ec == websocket::error::closed || c.close_seen || c.ws.reason().code != websocket::close_code::none) {
    const websocket::close_reason& reason = c.ws.reason();
    std::string detail = std::to_string(reason.code);
    if (!reason.reason.empty()) detail += " " + std::string(reason.reason.data(), reason.reason.size());
    return {EndHow::close_frame, std::move(detail)};
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return {EndHow::eof, ec.message()};
  return {EndHow::error, ec.message()};
}

Error failure(ErrorKind kind, const error_code& ec) {
  if (!ec) return {};
  return {kind, ec.message()};
}

// How a connection that keep-alive gave up ended.
ServerEnd silent_end(const Liveness& liveness) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(2 * liveness.ping_after).count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) seconds += "." + std::to_string(ms % 1000 / 100);
  return {EndHow::error, "nothing from the peer for " + seconds + " s, a ping included"};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

ServerConnectionPtr new_server_connection(tcp::socket socket, asio::ssl::context& tls, std::string server_name) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return std::make_shared<ServerConnection>(std::move(socket), tls, std::move(server_name));
}

boost::asio::any_io_executor server_executor(const ServerConnection& c) {
  return const_cast<ServerConnection&>(c).ws.get_executor();
}

void server_set_deadline(ServerConnection& c, std::chrono::steady_clock::duration after) {
  close_when_due(c, c.deadline, after);
}

void server_clear_deadline(ServerConnection& c) { c.deadline.cancel(); }

awaitable<Error> server_handshake(ServerConnection& c) {
  error_code ec;
  TlsStream& stream = c.ws.next_layer();
  co_await stream.async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ErrorKind::tls, ec);
  c.resumed = SSL_session_reused(stream.native_handle()) == 1;
  co_return Error{};
}

bool server_tls_resumed(const ServerConnection& c) { return c.resumed; }

awaitable<HttpRequestResult> server_read_request(ServerConnection& c, std::size_t body_limit) {
  HttpRequestResult result;
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  error_code ec;
  co_await http::async_read(c.ws.next_layer(), c.http_buffer, parser, redirect_error(use_awaitable, ec));
  if (ec) {
    result.peer_left = ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
    result.error = failure(ErrorKind::http_format, ec);
    co_return result;
  }
  c.request = parser.release();
  HttpRequest& out = result.request;
  out.method = std::string(c.request.method_string());
  out.target = std::string(c.request.target());
  out.version = c.request.version();
  out.keep_alive = c.request.keep_alive();
  out.upgrade = websocket::is_upgrade(c.request);
  for (const auto& field : c.request) out.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
  out.body = std::move(c.request.body());
  c.request.body().clear();
  co_return result;
}

awaitable<bool> server_answer(ServerConnection& c, const HttpAnswer& answer) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), c.request.version()};
  response.set(http::field::server, c.server_name);
  response.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  if (!answer.reason.empty()) response.reason(answer.reason);
  response.body() = answer.body.empty() ? std::string(response.reason()) + "\n" : answer.body;
  response.keep_alive(answer.keep_alive);
  response.prepare_payload();
  if (answer.head) response.body().clear();
  error_code ec;
  co_await http::async_write(c.ws.next_layer(), response, redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<void> server_refuse_upgrade(ServerConnection& c, unsigned status, std::string reason) {
  HttpAnswer answer;
  answer.status = status;
  answer.reason = std::move(reason);
  if (co_await server_answer(c, answer)) co_await server_shutdown(c);
}

awaitable<Error> server_accept_upgrade(ServerConnection& c, UpgradeOptions options) {
  c.ws.auto_fragment(false);
  c.ws.read_message_max(options.message_limit);
  c.close_timeout = options.close_timeout;
  c.ws.set_option(websocket::stream_base::decorator(
      [name = c.server_name](websocket::response_type& response) { response.set(http::field::server, name); }));
  c.ws.control_callback([&c, on_control = std::move(options.on_control)](websocket::frame_type kind,
                                                                          beast::string_view payload) {
    c.liveness.heard = LivenessClock::now();
    if (kind == websocket::frame_type::close) c.close_seen = true;
    if (!on_control) return;
    const char* name = kind == websocket::frame_type::ping   ? "ping"
                       : kind == websocket::frame_type::pong ? "pong"
                                                             : "close";
    on_control(name, std::string_view(payload.data(), payload.size()));
  });
  // Beast's idle timer runs whether or not a read is pending, so it would end
  // a connection whose reader holds back; keep-alive is ours (server_watch),
  // and our own close timer covers closing: Beast has no timeouts.
  c.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
  error_code ec;
  co_await c.ws.async_accept(c.request, redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ErrorKind::websocket, ec);
  server_watch(c, options.idle_ping);
  co_return Error{};
}

void server_message_limit(ServerConnection& c, std::size_t limit) { c.ws.read_message_max(limit); }

namespace {

// A ping or an unasked pong, in its turn among the writers.
awaitable<void> write_control(std::shared_ptr<ServerConnection> c, bool ping) {
  co_await take_turn(*c);
  TurnRelease release{*c};
  error_code ec;
  if (!c->over && !c->close_sent) {
    if (ping)
      co_await c->ws.async_ping({}, redirect_error(use_awaitable, ec));
    else
      co_await c->ws.async_pong({}, redirect_error(use_awaitable, ec));
    if (!ec) c->liveness.said = LivenessClock::now();
  }
  c->control_waiting = false;
}

void arm_watch(ServerConnection& c);

void look_at_liveness(ServerConnection& c) {
  const auto now = LivenessClock::now();
  const LivenessStep step = liveness_step(c.liveness, now);
  if (step == LivenessStep::lost) {
    // The pending receive fails and reports why; nothing is sent.
    c.silent = true;
    server_abort(c);
    return;
  }
  if ((step == LivenessStep::ping || step == LivenessStep::heartbeat) && !c.control_waiting) {
    c.control_waiting = true;
    if (step == LivenessStep::ping) c.liveness.pinged = now;
    asio::co_spawn(c.ws.get_executor(), write_control(c.shared_from_this(), step == LivenessStep::ping),
                   [](std::exception_ptr) {});
  }
  arm_watch(c);
}

void arm_watch(ServerConnection& c) {
  if (c.over || c.aborted || c.liveness.ping_after.count() == 0) return;
  c.watch.expires_after(liveness_tick(c.liveness));
  c.watch.async_wait([weak = c.weak_from_this(), round = c.watch_round](const error_code& ec) {
    const auto connection = weak.lock();
    if (ec || !connection || round != connection->watch_round || connection->over || connection->aborted) return;
    look_at_liveness(*connection);
  });
}

}  // namespace

namespace {

void watch_here(ServerConnection& c, std::chrono::steady_clock::duration ping_after) {
  Liveness& liveness = c.liveness;
  // Silence from before is not held against the peer.
  if (liveness.ping_after.count() == 0) liveness.heard = liveness.said = LivenessClock::now();
  liveness.ping_after = ping_after;
  ++c.watch_round;
  c.watch.cancel();
  arm_watch(c);
}

awaitable<Error> send_here(ServerConnection& c, MessageKind kind, std::string_view payload) {
  co_await take_turn(c);
  TurnRelease release{c};
  error_code ec;
  c.ws.binary(kind == MessageKind::binary);
  co_await c.ws.async_write(asio::buffer(payload.data(), payload.size()), redirect_error(use_awaitable, ec));
  if (!ec) c.liveness.said = LivenessClock::now();
  co_return failure(ErrorKind::io, ec);
}

}  // namespace

void server_watch(ServerConnection& c, std::chrono::steady_clock::duration ping_after) {
  // Inline on the connection's own thread, else queued to it.
  asio::dispatch(c.ws.get_executor(), [self = c.shared_from_this(), ping_after] { watch_here(*self, ping_after); });
}

awaitable<Error> server_send(ServerConnection& c, MessageKind kind, std::string_view payload) {
  const auto here = co_await asio::this_coro::executor;
  if (here == c.ws.get_executor()) co_return co_await send_here(c, kind, payload);
  // A writer on another loop: the write runs on the connection's own, and the
  // payload stays the caller's until it completes.
  auto self = c.shared_from_this();
  auto sent = asio::co_spawn(
      c.ws.get_executor(),
      [self, kind, payload]() -> awaitable<Error> { co_return co_await send_here(*self, kind, payload); },
      use_awaitable);
  co_return co_await std::move(sent);
}

awaitable<Error> server_ping(ServerConnection& c) {
  co_await take_turn(c);
  TurnRelease release{c};
  error_code ec;
  co_await c.ws.async_ping({}, redirect_error(use_awaitable, ec));
  if (!ec) c.liveness.said = LivenessClock::now();
  co_return failure(ErrorKind::io, ec);
}

awaitable<Error> server_close(ServerConnection& c, std::uint16_t code) {
  co_await take_turn(c);
  TurnRelease release{c};
  if (c.over || c.close_sent) co_return Error{};
  c.close_sent = true;
  c.closing = true;
  // The close timeout bounds the handshake; keep-alive would misread it, as
  // Beast shows no pong once our close is out.
  ++c.watch_round;
  c.watch.cancel();
  if (c.close_timeout.count() > 0) close_when_due(c, c.close_timer, c.close_timeout);
  error_code ec;
  co_await c.ws.async_close(websocket::close_reason(code), redirect_error(use_awaitable, ec));
  c.close_timer.cancel();
  c.close_error = ec;
  c.closing = false;
  c.over = true;
  co_return failure(ErrorKind::io, ec);
}

const char* end_how_name(EndHow how) {
  switch (how) {
    case EndHow::close_frame: return "close-frame";
    case EndHow::eof: return "eof";
    case EndHow::error: return "error";
  }
  return "error";
}

awaitable<ServerItem> server_receive(ServerConnection& c) {
  ServerItem item;
  if (c.over) {
    item.end = {EndHow::error, "the connection has ended"};
    co_return item;
  }
  c.message_buffer.clear();
  error_code ec;
  c.liveness.listening = true;
  c.liveness.listening_since = LivenessClock::now();
  co_await c.ws.async_read(c.message_buffer, redirect_error(use_awaitable, ec));
  c.liveness.listening = false;
  if (ec == asio::error::operation_aborted && c.closing) {
    // Our close handshake took over reading and cancelled this read; its own
    // end tells how the connection ended.
    while (c.closing) co_await c.write_done.wait();
    ec = c.close_error ? c.close_error : error_code(websocket::error::closed);
  }
  if (ec || c.silent) {
    c.over = true;
    c.watch.cancel();
    item.end = c.silent ? silent_end(c.liveness) : end_of(c, ec);
    co_return item;
  }
  c.liveness.heard = LivenessClock::now();
  const auto data = c.message_buffer.data();
  item.ok = true;
  item.kind = c.ws.got_text() ? MessageKind::text : MessageKind::binary;
  item.payload = std::string_view(static_cast<const char*>(data.data()), data.size());
  co_return item;
}

bool server_ended(const ServerConnection& c) { return c.over; }

awaitable<void> server_shutdown(ServerConnection& c) {
  error_code ec;
  co_await c.ws.next_layer().async_shutdown(redirect_error(use_awaitable, ec));
  beast::get_lowest_layer(c.ws).close(ec);
}

namespace {

void abort_here(ServerConnection& c) noexcept {
  error_code ignored;
  c.aborted = true;
  c.watch.cancel();
  beast::get_lowest_layer(c.ws).close(ignored);
}

}  // namespace

void server_abort(ServerConnection& c) noexcept {
  // Inline on the connection's own thread (its deadline and keep-alive
  // timers), else queued to it: the socket is not to be closed under a
  // running read or write of another thread.
  asio::dispatch(c.ws.get_executor(), [self = c.shared_from_this()] { abort_here(*self); });
}

}  // namespace zorvane::kit
