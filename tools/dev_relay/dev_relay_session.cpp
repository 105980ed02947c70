// A connection to the development relay, from the TLS handshake to its end.

#include "dev_relay/dev_relay_session.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iostream>

#include "app/loop_signal.hpp"
#include "relay_kit/event_line.hpp"
#include "relay_kit/query.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_kit/server_connection.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane::dev_relay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using kit::emit_event;
using kit::CLOSE_INTERNAL_ERROR;
using kit::CLOSE_NORMAL;
using kit::MessageKind;

constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;
// Big reads from the target keep a bulk transfer to few frames and TLS writes.
constexpr std::size_t TARGET_READ_BYTES = 64 * 1024;
// What a plain request may carry; the page takes no body.
constexpr std::size_t MAX_REQUEST_BODY = 1024 * 1024;

std::atomic<std::uint64_t> next_request_id{1};

struct Session {
  Session(kit::ServerConnectionPtr connection, const Options& options, Registry& registry,
          const asio::any_io_executor& executor)
      : connection(std::move(connection)),
        options(options),
        registry(registry),
        ended(executor),
        ping_timer(executor) {}

  kit::ServerConnectionPtr connection;
  const Options& options;
  Registry& registry;
  std::uint64_t id = 0;
  std::map<std::string, std::string> query;

  bool over = false;  // the WebSocket has ended
  LoopSignal ended;
  kit::ServerEnd end{kit::EndHow::error, ""};

  asio::steady_timer ping_timer;
  std::optional<tcp::socket> target;  // joined adb-client connections
};
using SessionPtr = std::shared_ptr<Session>;

void report_exception(std::exception_ptr failure) { kit::report_task_failure("relay", failure); }

struct Received {
  bool ok = false;
  bool text = false;
  std::string_view payload;
};

// The next text or binary message; control frames are answered while this is
// pending. Every message becomes an event.
awaitable<Received> receive(Session& s) {
  const kit::ServerItem item = co_await kit::server_receive(*s.connection);
  if (!item.ok) {
    s.end = item.end;
    co_return Received{};
  }
  const Received received{true, item.kind == MessageKind::text, item.payload};
  nlohmann::json event = {{"event", "message"},
                          {"id", s.id},
                          {"kind", received.text ? "text" : "binary"},
                          {"size", received.payload.size()}};
  if (received.text) event["text"] = std::string(received.payload);
  emit_event(event);
  co_return received;
}

awaitable<void> drain(Session& s) {
  // g++ 12 resumes a coroutine with co_await in a loop's condition at a
  // suspension point that does not exist (SIGILL): the await stays a statement.
  for (;;) {
    const Received message = co_await receive(s);
    if (!message.ok) break;
  }
}

awaitable<Error> send_message(Session& s, bool binary, std::string_view payload) {
  return kit::server_send(*s.connection, binary ? MessageKind::binary : MessageKind::text, payload);
}

awaitable<void> pause_for(unsigned milliseconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(milliseconds));
  error_code ignored;
  co_await timer.async_wait(redirect_error(use_awaitable, ignored));
}

awaitable<void> ping_loop(SessionPtr s) {
  for (;;) {
    s->ping_timer.expires_after(std::chrono::milliseconds(s->options.ping_ms));
    error_code ec;
    co_await s->ping_timer.async_wait(redirect_error(use_awaitable, ec));
    if (ec || s->over) co_return;
    const Error error = co_await kit::server_ping(*s->connection);
    if (error) co_return;
  }
}

// The register-ack, odd on purpose when told: --ack-port puts any raw text in
// place of the port, or ("none") leaves the member out. A relay of this kind
// does not carry, so the ack never asks for ready connections.
std::string ack_text(const Options& options, std::uint16_t port) {
  wire::RegisterAck ack;
  if (options.ack_port != "none") ack.remote_port = options.ack_port ? *options.ack_port : std::to_string(port);
  return wire::register_ack_message(ack);
}

awaitable<Error> send_ack(Session& s, const std::string& device_id, std::uint16_t port) {
  const std::string ack = ack_text(s.options, port);
  if (Error error = co_await send_message(s, false, ack)) co_return error;
  nlohmann::json event = {{"event", "ack"}, {"id", s.id}, {"deviceId", device_id}};
  if (s.options.ack_port != "none") {
    nlohmann::json value = s.options.ack_port
                               ? nlohmann::json::parse(*s.options.ack_port, nullptr, false)
                               : nlohmann::json(port);
    // Text that is not JSON at all is shown as the string it was.
    event["remotePort"] = value.is_discarded() ? nlohmann::json(*s.options.ack_port) : value;
  }
  emit_event(event);
  co_return Error{};
}

struct Registration {
  std::string device_id;
  std::uint16_t port = 0;
};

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
  return "?";
}

// Plays a scripted peer while the connection's reader keeps reading.
awaitable<void> run_script(SessionPtr s, const std::vector<ScriptItem>& script,
                           std::optional<Registration> registration) {
  for (const ScriptItem& item : script) {
    Error error;
    switch (item.kind) {
      case ScriptItem::Kind::binary:
      case ScriptItem::Kind::text:
        error = co_await send_message(*s, item.kind == ScriptItem::Kind::binary, item.payload);
        break;
      case ScriptItem::Kind::ping: error = co_await kit::server_ping(*s->connection); break;
      case ScriptItem::Kind::close:
        // A peer that drops the connection instead of answering the close is
        // what the closed event reports; the script itself went as written.
        co_await kit::server_close(*s->connection, CLOSE_NORMAL);
        break;
      case ScriptItem::Kind::wait:
        while (!s->over) co_await s->ended.wait();
        break;
      case ScriptItem::Kind::pause: co_await pause_for(item.milliseconds); break;
      case ScriptItem::Kind::ack:
        if (registration) error = co_await send_ack(*s, registration->device_id, registration->port);
        break;
    }
    if (error) {
      emit_event({{"event", "script-failed"}, {"id", s->id}, {"item", item_name(item.kind)}, {"detail", error.detail}});
      co_return;
    }
  }
  emit_event({{"event", "script-done"}, {"id", s->id}});
}

awaitable<void> answer_registration(SessionPtr s, Registration registration) {
  const int times = s->options.ack_twice ? 2 : 1;
  for (int i = 0; i < times; ++i) {
    const Error error = co_await send_ack(*s, registration.device_id, registration.port);
    if (error) co_return;
  }
  if (s->options.close_agents_after_ack) co_await kit::server_close(*s->connection, CLOSE_NORMAL);
}

awaitable<void> serve_agent(SessionPtr s) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const Received message = co_await receive(*s);
    if (!message.ok) break;
    if (!message.text || s->options.hold_agents) continue;
    const auto registration = wire::parse_register_message(message.payload);
    if (!registration) continue;
    // The device id from the message, else from the URL.
    const std::string device_id = registration->device_id.value_or(s->query["deviceId"]);
    const std::string& model = registration->model;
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
  std::vector<char> chunk(TARGET_READ_BYTES);
  error_code ec;
  std::string detail;
  for (;;) {
    const std::size_t n =
        co_await s->target->async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
    if (ec) {
      detail = ec.message();
      break;
    }
    // The next read waits for this message to go out: a slow peer slows the target.
    const Error sent = co_await send_message(*s, true, std::string_view(chunk.data(), n));
    if (sent) {
      detail = sent.detail;
      break;
    }
  }
  if (s->over) co_return;
  emit_event({{"event", "target-closed"}, {"id", s->id}, {"detail", detail}});
  co_await kit::server_close(*s->connection, CLOSE_NORMAL);
}

awaitable<void> text_after(SessionPtr s) {
  co_await pause_for(s->options.client_text_after_ms);
  if (s->over) co_return;
  co_await send_message(*s, false, "unexpected text from the relay");
}

awaitable<error_code> connect_target(tcp::socket& socket, const std::string& target) {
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
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// Joins the connection to a fresh TCP connection to the target; bytes go both
// ways unchanged, one read becoming one binary message.
awaitable<void> serve_joined_client(SessionPtr s) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket target(executor);
  if (const error_code ec = co_await connect_target(target, s->options.target)) {
    emit_event({{"event", "target-failed"}, {"id", s->id}, {"target", s->options.target}, {"detail", ec.message()}});
    asio::co_spawn(executor, kit::server_close(*s->connection, CLOSE_INTERNAL_ERROR),
                   [s](std::exception_ptr failure, Error) { report_exception(failure); });
    co_await drain(*s);
    co_return;
  }
  s->target.emplace(std::move(target));
  emit_event({{"event", "joined"}, {"id", s->id}, {"target", s->options.target}});
  asio::co_spawn(executor, pump_target_to_relay(s), report_exception);
  if (s->options.client_text_after_ms) asio::co_spawn(executor, text_after(s), report_exception);

  for (;;) {
    const Received message = co_await receive(*s);
    if (!message.ok) break;
    if (message.text || message.payload.empty() || !s->target->is_open()) continue;
    error_code ec;
    co_await asio::async_write(*s->target, asio::buffer(message.payload), redirect_error(use_awaitable, ec));
    // The target is gone: closing our end ends the pump, which closes the
    // WebSocket; this loop reads on until that close completes.
    if (ec) s->target->close(ec);
  }
}

awaitable<void> serve_client(SessionPtr s) {
  if (!s->options.client_script) {
    co_await serve_joined_client(s);
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, run_script(s, *s->options.client_script, std::nullopt),
                 report_exception);
  co_await drain(*s);
}

bool token_matches(const std::map<std::string, std::string>& query, const std::string& token) {
  const auto given = query.find("token");
  return given != query.end() && given->second.size() == token.size() &&
         CRYPTO_memcmp(given->second.data(), token.data(), token.size()) == 0;
}

bool has_value(const std::map<std::string, std::string>& query, const char* name) {
  const auto it = query.find(name);
  return it != query.end() && !it->second.empty();
}

// The HTTP status an upgrade is refused with, or 0 to accept it.
unsigned refusal_status(const Options& options, std::string_view path,
                        const std::map<std::string, std::string>& query, const std::string& role) {
  if (options.refuse_status && (options.refuse_role.empty() || options.refuse_role == role))
    return options.refuse_status;
  if (!token_matches(query, options.token)) return 401;
  if (path != "/") return 404;
  if (role == wire::ROLE_AGENT || role == wire::ROLE_DATA) return has_value(query, "deviceId") ? 0 : 400;
  if (role == wire::ROLE_CLIENT) return has_value(query, "port") ? 0 : 400;
  return 400;
}

awaitable<void> serve_upgrade(SessionPtr s, const kit::HttpRequest& request) {
  s->query = kit::parse_query(request.target);
  const std::string role = s->query.count("role") ? s->query["role"] : "";
  if (const unsigned status = refusal_status(s->options, kit::target_path(request.target), s->query, role)) {
    emit_event({{"event", "refused"}, {"id", s->id}, {"status", status}});
    co_await kit::server_refuse_upgrade(*s->connection, status);
    co_return;
  }

  kit::UpgradeOptions upgrade;
  upgrade.message_limit = MAX_MESSAGE_BYTES;
  // A test double waits for its peer's close answer as long as the peer takes.
  upgrade.close_timeout = std::chrono::steady_clock::duration::zero();
  upgrade.on_control = [id = s->id](std::string_view kind, std::string_view payload) {
    emit_event({{"event", "control"}, {"id", id}, {"kind", std::string(kind)}, {"payload", std::string(payload)}});
  };
  if (const Error error = co_await kit::server_accept_upgrade(*s->connection, std::move(upgrade))) {
    emit_event({{"event", "closed"}, {"id", s->id}, {"how", "error"}, {"detail", "accept: " + error.detail}});
    co_return;
  }
  emit_event({{"event", "open"}, {"id", s->id}, {"role", role}, {"query", s->query}});
  const auto executor = co_await asio::this_coro::executor;
  if (s->options.ping_ms) asio::co_spawn(executor, ping_loop(s), report_exception);

  if (role == wire::ROLE_AGENT)
    co_await serve_agent(s);
  else if (role == wire::ROLE_CLIENT)
    co_await serve_client(s);
  else
    co_await drain(*s);

  s->over = true;
  s->ended.notify();
  s->ping_timer.cancel();
  error_code ignored;
  if (s->target) s->target->close(ignored);
  s->registry.connection_ended(s->id);
  emit_event({{"event", "closed"}, {"id", s->id}, {"how", kit::end_how_name(s->end.how)}, {"detail", s->end.detail}});
}

// Plain HTTPS: the device page at "/". Returns whether the connection stays
// open for another request.
awaitable<bool> answer_plain(Session& s, const kit::HttpRequest& request) {
  kit::HttpAnswer answer;
  const bool get = request.method == "GET";
  answer.head = request.method == "HEAD";
  answer.keep_alive = request.keep_alive;
  if (!get && !answer.head) {
    answer.status = 405;
  } else if (kit::target_path(request.target) != "/") {
    answer.status = 404;
  } else {
    answer.content_type = "text/html; charset=utf-8";
    answer.headers = {{"Cache-Control", "no-store"}};
    answer.body = render_device_page(s.registry.devices());
  }
  co_return co_await kit::server_answer(*s.connection, answer) && request.keep_alive;
}

nlohmann::json request_event(const Session& s, const kit::HttpRequest& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return {{"event", "request"},
          {"id", s.id},
          {"method", request.method},
          {"target", request.target},
          {"upgrade", request.upgrade},
          {"resumed", kit::server_tls_resumed(*s.connection)},
          {"headers", headers}};
}

}  // namespace

awaitable<void> serve_dev_connection(tcp::socket socket, asio::ssl::context& tls, const Options& options,
                                 Registry& registry) {
  const auto executor = socket.get_executor();
  auto s = std::make_shared<Session>(kit::new_server_connection(std::move(socket), tls, "zorvane-relay"), options,
                                     registry, executor);
  if (const Error error = co_await kit::server_handshake(*s->connection)) {
    emit_event({{"event", "tls-failed"}, {"detail", error.detail}});
    co_return;
  }
  for (;;) {
    const kit::HttpRequestResult read = co_await kit::server_read_request(*s->connection, MAX_REQUEST_BODY);
    if (read.error) {
      if (!read.peer_left) std::cerr << "relay: reading a request failed: " << read.error.detail << std::endl;
      co_return;
    }
    s->id = next_request_id++;
    emit_event(request_event(*s, read.request));
    if (read.request.upgrade) {
      co_await serve_upgrade(s, read.request);
      co_return;
    }
    if (!co_await answer_plain(*s, read.request)) break;
  }
  co_await kit::server_shutdown(*s->connection);
}

}  // namespace zorvane::dev_relay
