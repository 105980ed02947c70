// A connection to the development relay, from the TLS handshake to its end.

#include "relay_session.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <iostream>

#include "app/loop_signal.hpp"

namespace zorvane::relay {
namespace {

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

// Caps each incoming message at 64 * 1024 * 1024 = 67,108,864 bytes; serve_upgrade passes it to
// read_message_max, so reading a larger message fails instead of growing the buffer.
constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;
// Big reads from the target keep a bulk transfer to few frames and TLS writes.
constexpr std::size_t TARGET_READ_BYTES = 64 * 1024;

// Atomic because with --threads N, connections run on separate strands across threads; each HTTP
// request takes the next id, so one keep-alive connection serving several plain requests uses
// several ids.
std::atomic<std::uint64_t> next_request_id{1};


// State of one connection, shared by every task spawned for it (reader, ping loop, script, pump)
// through SessionPtr, so it lives until the last of them ends. All these tasks run on the socket's
// strand, so the plain bools here need no lock.
struct Session {
  // The signals and the timer use the stream's executor, which is the connection's strand, so
  // their waits resume on that strand too.
  Session(tcp::socket socket, asio::ssl::context& tls, const Options& options, Registry& registry)
      : ws(std::move(socket), tls),
        options(options),
        registry(registry),
        write_done(ws.get_executor()),
        ended(ws.get_executor()),
        ping_timer(ws.get_executor()) {}

  WsStream ws;
  // Held by reference: the options and the registry must outlive every session.
  const Options& options;
  Registry& registry;
  // Set by serve_connection for each request before serve_upgrade runs; 0 until then.
  std::uint64_t id = 0;
  bool resumed = false;  // the TLS handshake resumed a session from a ticket
  std::map<std::string, std::string> query;

  // Beast allows one write-like operation (message, ping, close) at a time;
  // every writer takes its turn here. This is also the backpressure: the
  // next read from the target waits for the previous message to go out.
  bool writing = false;
  // Notified each time a turn ends; receive also waits on it for `closing` to clear.
  LoopSignal write_done;

  // Set only at the end of serve_upgrade, before `ended` is notified; spawned tasks check it to
  // stop writing.
  bool over = false;  // the WebSocket has ended
  bool close_seen = false;  // the peer sent a close frame
  bool closing = false;     // our close handshake is under way
  // Read by receive once `closing` is false again.
  error_code close_error;   // how our close handshake ended
  LoopSignal ended;
  // Overwritten by record_end with "close-frame", "eof" or "error" when the reader stops.
  std::string end_how = "error";
  std::string end_detail;

  // A member so that serve_upgrade can cancel it at the end, which wakes ping_loop with an error.
  asio::steady_timer ping_timer;
  // Empty until connect_target succeeds; the pump reads from it and the reader writes to it.
  std::optional<tcp::socket> target;  // joined adb-client connections
};
using SessionPtr = std::shared_ptr<Session>;

// Completion handler for spawned tasks: exceptions derived from std::exception are logged, and the
// connection's other tasks go on.
void report_exception(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "relay: connection task failed: " << e.what() << std::endl;
  }
}

// Loops because a waiter may resume after another writer already took the turn; it then waits
// again.
awaitable<void> take_turn(Session& s) {
  while (s.writing) co_await s.write_done.wait();
  s.writing = true;
}
// Releases the turn in its destructor, so every co_return, including error paths, lets the next
// writer go.
struct TurnRelease {
  Session& s;
  ~TurnRelease() {
    s.writing = false;
    s.write_done.notify();
  }
};

// The text/binary flag is set inside the turn because it is stream state that another writer would
// change. The payload must stay alive until the write completes.
awaitable<error_code> send_message(Session& s, bool binary, asio::const_buffer payload) {
  co_await take_turn(s);
  TurnRelease release{s};
  error_code ec;
  s.ws.binary(binary);
  co_await s.ws.async_write(payload, redirect_error(use_awaitable, ec));
  co_return ec;
}

// A ping is a write for Beast, so it takes a turn like a message.
awaitable<error_code> send_ping(Session& s) {
  co_await take_turn(s);
  TurnRelease release{s};
  error_code ec;
  co_await s.ws.async_ping({}, redirect_error(use_awaitable, ec));
  co_return ec;
}

// Sends a close frame; Beast completes this once the peer's close has been
// read (by the pending read, which then ends with `closed`).
awaitable<error_code> send_close(Session& s, websocket::close_code code) {
  co_await take_turn(s);
  TurnRelease release{s};
  error_code ec;
  // Once the WebSocket has ended there is nothing to close; this returns success without writing.
  if (s.over) co_return ec;
  // Tells receive that a read cancelled from now on belongs to this close handshake.
  s.closing = true;
  co_await s.ws.async_close(websocket::close_reason(code), redirect_error(use_awaitable, ec));
  // Stored before `closing` clears, so receive finds the result as soon as it sees `closing`
  // false.
  s.close_error = ec;
  s.closing = false;
  co_return ec;
}

// ok is false once the connection has ended. payload points into the caller's buffer and is valid
// only until the next receive clears it.
struct Received {
  bool ok = false;
  bool text = false;
  std::string_view payload;
};

void record_end(Session& s, const error_code& ec) {
  // A peer that sent its close frame but then dropped the connection during
  // the TLS teardown still ended with a close frame. Beast keeps the peer's
  // close reason also when our own close handshake read it.
  if (ec == websocket::error::closed || s.close_seen || s.ws.reason().code != websocket::close_code::none) {
    // Checked first, so a peer that closed and then broke the TLS teardown is still reported as a
    // close.
    s.end_how = "close-frame";
    const websocket::close_reason& reason = s.ws.reason();
    // For example, peer code 1000 with reason "bye" gives "1000 bye"; code 1001 with no reason
    // gives "1001".
    s.end_detail = std::to_string(reason.code);
    if (!reason.reason.empty()) s.end_detail += " " + std::string(reason.reason.data(), reason.reason.size());
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    s.end_how = "eof";
    s.end_detail = ec.message();
  } else {
    s.end_how = "error";
    s.end_detail = ec.message();
  }
}

// The next text or binary message; control frames are answered by Beast while
// this is pending. Every message becomes an event.
awaitable<Received> receive(Session& s, beast::flat_buffer& buffer) {
  // Cleared so the payload holds only this message, never the rest of the previous one.
  buffer.clear();
  error_code ec;
  co_await s.ws.async_read(buffer, redirect_error(use_awaitable, ec));
  if (ec == asio::error::operation_aborted && s.closing) {
    // Our close handshake took over reading and cancelled this read; its own
    // end tells how the connection ended.
    while (s.closing) co_await s.write_done.wait();
    // A close handshake that ended without error counts as ended by close frame.
    ec = s.close_error ? s.close_error : error_code(websocket::error::closed);
  }
  if (ec) {
    record_end(s, ec);
    co_return Received{};
  }
  const auto data = buffer.data();
  Received received{true, s.ws.got_text(),
                    std::string_view(static_cast<const char*>(data.data()), data.size())};
  nlohmann::json event = {{"event", "message"},
                          {"id", s.id},
                          {"kind", received.text ? "text" : "binary"},
                          {"size", received.payload.size()}};
  // Text content is logged in full; binary messages only by size.
  if (received.text) event["text"] = std::string(received.payload);
  emit(event);
  co_return received;
}

// Reads until the end so that pings and close frames keep being answered; every message still
// becomes an event.
awaitable<void> drain(Session& s) {
  beast::flat_buffer buffer;
  while ((co_await receive(s, buffer)).ok) {
  }
}

// A timer local to the call, on the caller's executor; its error is ignored, so the pause returns
// in either case.
awaitable<void> pause_for(unsigned milliseconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(milliseconds));
  error_code ignored;
  co_await timer.async_wait(redirect_error(use_awaitable, ignored));
}

// Holds a SessionPtr, which keeps the session alive. It stops when the timer is cancelled, the
// session is over, or a ping fails. With ping_ms 5000, pings go out about every 5 s plus the time
// spent waiting for a turn.
awaitable<void> ping_loop(SessionPtr s) {
  for (;;) {
    s->ping_timer.expires_after(std::chrono::milliseconds(s->options.ping_ms));
    error_code ec;
    co_await s->ping_timer.async_wait(redirect_error(use_awaitable, ec));
    if (ec || s->over) co_return;
    if (co_await send_ping(*s)) co_return;
  }
}

// The register-ack text. Members are written by hand, "type" first, so that
// --ack-port can put any raw text in place of the port.
std::string ack_text(const Options& options, std::uint16_t port) {
  // An empty ack_port does not equal "none", so only an explicit "none" leaves remotePort out.
  if (options.ack_port == "none") return R"({"type":"register-ack"})";
  // For port 40001 the text is {"type":"register-ack","remotePort":40001}; a set ack_port is
  // spliced in unchanged and unquoted.
  const std::string value = options.ack_port ? *options.ack_port : std::to_string(port);
  return R"({"type":"register-ack","remotePort":)" + value + "}";
}

awaitable<error_code> send_ack(Session& s, const std::string& device_id, std::uint16_t port) {
  const std::string text = ack_text(s.options, port);
  // Sent as a text message; the ack event is emitted only after the send succeeded.
  if (error_code ec = co_await send_message(s, false, asio::buffer(text))) co_return ec;
  nlohmann::json event = {{"event", "ack"}, {"id", s.id}, {"deviceId", device_id}};
  if (s.options.ack_port != "none") {
    // Parsed without exceptions: ack_port "-1" shows as the number -1, "abc" is discarded and
    // shown as the string "abc".
    nlohmann::json value = s.options.ack_port
                               ? nlohmann::json::parse(*s.options.ack_port, nullptr, false)
                               : nlohmann::json(port);
    // Text that is not JSON at all is shown as the string it was.
    event["remotePort"] = value.is_discarded() ? nlohmann::json(*s.options.ack_port) : value;
  }
  emit(event);
  co_return error_code{};
}

// The device id and remote port from a register message, handed to the task that answers it.
struct Registration {
  std::string device_id;
  std::uint16_t port = 0;
};

// Names the item in the script-failed event.
const char* item_name(ScriptItem::Kind kind) {
  switch (kind) {
    case ScriptItem::Kind::binary: return "bin";
    case ScriptItem::Kind::text: return "text";
    case ScriptItem::Kind::ping: return "ping";
    case ScriptItem::Kind::close: return "close";
    case ScriptItem::Kind::wait: return "wait";
    case ScriptItem::Kind::pause: return "pause";
    case ScriptItem::Kind::ack: return "ack";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Plays a scripted peer while the connection's reader keeps reading.
awaitable<void> run_script(SessionPtr s, const std::vector<ScriptItem>& script,
                           std::optional<Registration> registration) {
  // Items run strictly in order; each one completes before the next starts.
  for (const ScriptItem& item : script) {
    error_code ec;
    switch (item.kind) {
      case ScriptItem::Kind::binary:
      case ScriptItem::Kind::text:
        ec = co_await send_message(*s, item.kind == ScriptItem::Kind::binary, asio::buffer(item.payload));
        break;
      case ScriptItem::Kind::ping: ec = co_await send_ping(*s); break;
      case ScriptItem::Kind::close:
        // A peer that drops the connection instead of answering the close is
        // what the closed event reports; the script itself went as written.
        co_await send_close(*s, websocket::close_code::normal);
        break;
      // Blocks the script until serve_upgrade marks the connection over.
      case ScriptItem::Kind::wait:
        while (!s->over) co_await s->ended.wait();
        break;
      case ScriptItem::Kind::pause: co_await pause_for(item.milliseconds); break;
      case ScriptItem::Kind::ack:
        // Client scripts get no registration, so an ack item is skipped there.
        if (registration) ec = co_await send_ack(*s, registration->device_id, registration->port);
        break;
    }
    // The first failing item ends the script with script-failed, and script-done is not emitted.
    if (ec) {
      emit({{"event", "script-failed"}, {"id", s->id}, {"item", item_name(item.kind)}, {"detail", ec.message()}});
      co_return;
    }
  }
  emit({{"event", "script-done"}, {"id", s->id}});
}

awaitable<void> answer_registration(SessionPtr s, Registration registration) {
  // --ack-twice sends the same ack twice; a failed send stops the rest, including the optional
  // close.
  const int times = s->options.ack_twice ? 2 : 1;
  for (int i = 0; i < times; ++i)
    if (co_await send_ack(*s, registration.device_id, registration.port)) co_return;
  if (s->options.close_agents_after_ack) co_await send_close(*s, websocket::close_code::normal);
}

// {"type":"register",...}: the device id from the message, else from the URL.
std::optional<std::pair<std::string, std::string>> parse_register(std::string_view text,
                                                                  const std::string& url_device) {
  // Parsed without exceptions: invalid JSON or a non-object is not a register message.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "register") return std::nullopt;
  const auto id = message.find("deviceId");
  const auto model = message.find("model");
  // A deviceId that is missing or not a string falls back to the URL's; e.g. {"type":"register"}
  // with ?deviceId=abc gives ("abc", "").
  return std::pair{id != message.end() && id->is_string() ? id->get<std::string>() : url_device,
                   model != message.end() && model->is_string() ? model->get<std::string>() : ""};
}

// Reads every message; each text register message registers the device again and gets its own
// answer task.
awaitable<void> serve_agent(SessionPtr s) {
  const auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  for (;;) {
    const Received message = co_await receive(*s, buffer);
    if (!message.ok) break;
    // Binary messages are ignored; with hold_agents set, text messages are still read and logged
    // but never answered.
    if (!message.text || s->options.hold_agents) continue;
    const auto registration = parse_register(message.payload, s->query["deviceId"]);
    if (!registration) continue;
    const auto& [device_id, model] = *registration;
    // A known device id keeps its port; the device is marked online under this connection's id.
    const std::uint16_t port = s->registry.register_device(device_id, model, s->id);
    // Answers go out from their own task so that reading (and with it the
    // replies to pings and close frames) never stops.
    if (s->options.agent_script)
      asio::co_spawn(executor, run_script(s, *s->options.agent_script, Registration{device_id, port}),
                     report_exception);
    else
      asio::co_spawn(executor, answer_registration(s, Registration{device_id, port}), report_exception);
  }
}

awaitable<void> pump_target_to_relay(SessionPtr s) {
  // One read of up to 64 KiB becomes one binary message; the next read waits for that send, which
  // is the backpressure.
  std::vector<char> chunk(TARGET_READ_BYTES);
  error_code ec;
  for (;;) {
    const std::size_t n =
        co_await s->target->async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
    if (ec) break;
    // Ends on a read error, such as the target closing, or on a failed send.
    if ((ec = co_await send_message(*s, true, asio::buffer(chunk.data(), n)))) break;
  }
  // If the WebSocket already ended, there is nothing to report or close.
  if (s->over) co_return;
  emit({{"event", "target-closed"}, {"id", s->id}, {"detail", ec.message()}});
  co_await send_close(*s, websocket::close_code::normal);
}

// Sends one unprompted text message after client_text_after_ms, unless the connection has ended by
// then.
awaitable<void> text_after(SessionPtr s) {
  co_await pause_for(s->options.client_text_after_ms);
  if (s->over) co_return;
  const std::string text = "unexpected text from the relay";
  co_await send_message(*s, false, asio::buffer(text));
}

awaitable<error_code> connect_target(tcp::socket& socket, const std::string& target) {
  // Split at the last colon, so "[::1]:5037" gives host "::1" (brackets removed below) and service
  // "5037".
  const auto colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos) co_return asio::error::invalid_argument;
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(socket.get_executor());
  error_code ec;
  const auto endpoints =
      co_await resolver.async_resolve(host, target.substr(colon + 1), redirect_error(use_awaitable, ec));
  if (ec) co_return ec;
  co_await asio::async_connect(socket, endpoints, redirect_error(use_awaitable, ec));
  // Each resolved endpoint is tried in turn; no_delay then keeps small writes from waiting.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// Joins the connection to a fresh TCP connection to the target; bytes go both
// ways unchanged, one read becoming one binary message.
awaitable<void> serve_joined_client(SessionPtr s) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket target(executor);
  if (const error_code ec = co_await connect_target(target, s->options.target)) {
    emit({{"event", "target-failed"}, {"id", s->id}, {"target", s->options.target}, {"detail", ec.message()}});
    // The close goes out from its own task with code internal_error while this task drains,
    // because the close completes only when a pending read takes the peer's close.
    asio::co_spawn(executor, send_close(*s, websocket::close_code::internal_error),
                   [s](std::exception_ptr failure, error_code) { report_exception(failure); });
    co_await drain(*s);
    co_return;
  }
  // Set before the pump is spawned, since the pump reads from it at once.
  s->target.emplace(std::move(target));
  emit({{"event", "joined"}, {"id", s->id}, {"target", s->options.target}});
  asio::co_spawn(executor, pump_target_to_relay(s), report_exception);
  // A client_text_after_ms of 0 means no unprompted text.
  if (s->options.client_text_after_ms) asio::co_spawn(executor, text_after(s), report_exception);

  beast::flat_buffer buffer;
  for (;;) {
    const Received message = co_await receive(*s, buffer);
    if (!message.ok) break;
    // Text, empty and post-close messages are skipped but still read, so the close handshake can
    // complete.
    if (message.text || message.payload.empty() || !s->target->is_open()) continue;
    error_code ec;
    co_await asio::async_write(*s->target, asio::buffer(message.payload), redirect_error(use_awaitable, ec));
    // The target is gone: closing our end ends the pump, which closes the
    // WebSocket; this loop reads on until that close completes.
    if (ec) s->target->close(ec);
  }
}

// With a client script there is no target: the script plays while drain keeps reading.
awaitable<void> serve_client(SessionPtr s) {
  if (!s->options.client_script) {
    co_await serve_joined_client(s);
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, run_script(s, *s->options.client_script, std::nullopt),
                 report_exception);
  co_await drain(*s);
}

// Lengths are compared first because CRYPTO_memcmp compares a fixed count of bytes; the bytes are
// then compared in time that does not depend on where they differ.
bool token_matches(const std::map<std::string, std::string>& query, const std::string& token) {
  const auto given = query.find("token");
  return given != query.end() && given->second.size() == token.size() &&
         CRYPTO_memcmp(given->second.data(), token.data(), token.size()) == 0;
}

// "deviceId=" with an empty value counts as absent.
bool has_value(const std::map<std::string, std::string>& query, const char* name) {
  const auto it = query.find(name);
  return it != query.end() && !it->second.empty();
}

// The HTTP status an upgrade is refused with, or 0 to accept it.
unsigned refusal_status(const Options& options, std::string_view path,
                        const std::map<std::string, std::string>& query, const std::string& role) {
  // Checked in order: a forced refusal (for every role when refuse_role is empty), then the token
  // (401), the path (404), then role-specific parameters (400). E.g. role=adb-client with a good
  // token at "/" but no port gives 400.
  if (options.refuse_status && (options.refuse_role.empty() || options.refuse_role == role))
    return options.refuse_status;
  if (!token_matches(query, options.token)) return 401;
  if (path != "/") return 404;
  // "adb-agent" passes here, but serve_upgrade only drains it, since only "agent" goes to
  // serve_agent.
  if (role == "agent" || role == "adb-agent") return has_value(query, "deviceId") ? 0 : 400;
  if (role == "adb-client") return has_value(query, "port") ? 0 : 400;
  return 400;
}

// Answers the upgrade as plain HTTP on the TLS stream and then shuts TLS down; serve_connection
// never reads another request on this connection.
awaitable<void> refuse(Session& s, const http::request<http::string_body>& request, unsigned status) {
  emit({{"event", "refused"}, {"id", s.id}, {"status", status}});
  http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "zorvane-relay");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // The body is the status's reason phrase, e.g. 401 gives "Unauthorized\n".
  response.body() = std::string(http::obsolete_reason(response.result())) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  error_code ec;
  co_await http::async_write(s.ws.next_layer(), response, redirect_error(use_awaitable, ec));
  if (!ec) co_await s.ws.next_layer().async_shutdown(redirect_error(use_awaitable, ec));
}

awaitable<void> serve_upgrade(SessionPtr s, http::request<http::string_body> request) {
  const std::string_view target(request.target().data(), request.target().size());
  s->query = parse_query(target);
  // Checked with count so that a missing role stays an empty string.
  const std::string role = s->query.count("role") ? s->query["role"] : "";
  if (const unsigned status = refusal_status(s->options, target_path(target), s->query, role)) {
    co_await refuse(*s, request, status);
    co_return;
  }

  // Each message goes out as one frame, so one target read is one frame.
  s->ws.auto_fragment(false);
  s->ws.read_message_max(MAX_MESSAGE_BYTES);
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "zorvane-relay"); }));
  // Captures a raw pointer: the callback is owned by the stream inside Session, so a captured
  // SessionPtr would keep Session alive through itself.
  s->ws.control_callback([session = s.get()](websocket::frame_type kind, beast::string_view payload) {
    const char* name = kind == websocket::frame_type::ping   ? "ping"
                       : kind == websocket::frame_type::pong ? "pong"
                                                             : "close";
    // Lets record_end report a close frame even when the connection then ends with another error.
    if (kind == websocket::frame_type::close) session->close_seen = true;
    emit({{"event", "control"}, {"id", session->id}, {"kind", name}, {"payload", std::string(payload)}});
  });
  error_code ec;
  co_await s->ws.async_accept(request, redirect_error(use_awaitable, ec));
  if (ec) {
    // Nothing has been spawned or registered yet, so no teardown is needed.
    emit({{"event", "closed"}, {"id", s->id}, {"how", "error"}, {"detail", "accept: " + ec.message()}});
    co_return;
  }
  emit({{"event", "open"}, {"id", s->id}, {"role", role}, {"query", s->query}});
  const auto executor = co_await asio::this_coro::executor;
  // A ping_ms of 0 sends no pings.
  if (s->options.ping_ms) asio::co_spawn(executor, ping_loop(s), report_exception);

  if (role == "agent")
    co_await serve_agent(s);
  else if (role == "adb-client")
    co_await serve_client(s);
  else
    co_await drain(*s);

  // Teardown order: `over` is set before `ended` is notified so that waiters see it. Cancelling
  // the timer ends ping_loop, and closing the target ends the pump's read.
  s->over = true;
  s->ended.notify();
  s->ping_timer.cancel();
  if (s->target) s->target->close(ec);
  // Marks offline every device last registered by this connection id.
  s->registry.connection_ended(s->id);
  emit({{"event", "closed"}, {"id", s->id}, {"how", s->end_how}, {"detail", s->end_detail}});
}

// Plain HTTPS: the device page at "/". Returns whether the connection stays
// open for another request.
awaitable<bool> answer_plain(Session& s, const http::request<http::string_body>& request) {
  // Only GET or HEAD of "/" get the device page; anything else gets 405 or 404 as plain text.
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::server, "zorvane-relay");
  const std::string_view target(request.target().data(), request.target().size());
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Method Not Allowed\n";
  } else if (target_path(target) != "/") {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Not Found\n";
  } else {
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = render_device_page(s.registry.devices());
  }
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  // Cleared after prepare_payload, so HEAD keeps the Content-Length that GET would send.
  if (request.method() == http::verb::head) response.body().clear();
  error_code ec;
  co_await http::async_write(s.ws.next_layer(), response, redirect_error(use_awaitable, ec));
  // False after a write error or when the client did not ask for keep-alive.
  co_return !ec && request.keep_alive();
}

nlohmann::json request_event(const Session& s, const http::request<http::string_body>& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& field : request) {
    std::string name(field.name_string());
    // Header names are lowercased; a repeated header keeps only its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = std::string(field.value());
  }
  return {{"event", "request"},
          {"id", s.id},
          {"method", std::string(request.method_string())},
          {"target", std::string(request.target())},
          {"upgrade", websocket::is_upgrade(request)},
          {"resumed", s.resumed},
          {"headers", headers}};
}

}  // namespace

awaitable<void> serve_connection(tcp::socket socket, asio::ssl::context& tls, const Options& options,
                                 Registry& registry) {
  error_code ec;
  // A failure to set no_delay is ignored; ec is overwritten by the handshake.
  socket.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<Session>(std::move(socket), tls, options, registry);
  TlsStream& stream = s->ws.next_layer();
  co_await stream.async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
  if (ec) {
    // No id yet: ids are taken per request, after the handshake.
    emit({{"event", "tls-failed"}, {"detail", ec.message()}});
    co_return;
  }
  s->resumed = SSL_session_reused(stream.native_handle()) == 1;
  // Shared across requests, so bytes read past one request stay for the next.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, redirect_error(use_awaitable, ec));
    if (ec) {
      // A peer ending cleanly or without close_notify is a normal end and is not logged.
      if (ec != http::error::end_of_stream && ec != asio::ssl::error::stream_truncated)
        std::cerr << "relay: reading a request failed: " << ec.message() << std::endl;
      co_return;
    }
    s->id = next_request_id++;
    emit(request_event(*s, request));
    if (websocket::is_upgrade(request)) {
      // After an upgrade the connection belongs to the WebSocket and never returns to this loop.
      co_await serve_upgrade(s, std::move(request));
      co_return;
    }
    if (!co_await answer_plain(*s, request)) break;
  }
  // Reached after a response that does not keep the connection alive or after a failed write.
  co_await stream.async_shutdown(redirect_error(use_awaitable, ec));
}

}  // namespace zorvane::relay
