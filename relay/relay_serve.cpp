// A connection to zorvane-relay up to its role: TLS, plain HTTPS requests, and
// the upgrade, let in or refused.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "event_line.hpp"
#include "relay.hpp"
#include "relay_limits.hpp"
#include "upgrade_decision.hpp"

namespace zorvane::product {

namespace asio = boost::asio;
using kit::emit_event;

// Runs on the connection's own executor, with a handler that ignores whatever the close ends with;
// the handler's copy of the pointer keeps the connection alive until the close completes.
void close_later(const kit::ServerConnectionPtr& connection, std::uint16_t code) {
  asio::co_spawn(kit::server_executor(*connection), kit::server_close(*connection, code),
                 [connection](std::exception_ptr, std::string) {});
}

void log_closed(std::uint64_t id, const char* role, const kit::ServerEnd& end) {
  emit_event({{"event", "closed"}, {"id", id}, {"role", role}, {"how", kit::end_how_name(end.how)}, {"detail", end.detail}});
}

namespace {

asio::awaitable<void> serve_upgrade(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                    const kit::HttpRequest& request) {
  const UpgradeDecision decision = decide_upgrade(request.target, relay.tokens, relay.ports);
  // A nonzero status means a refusal, and it is the HTTP status answered to the peer.
  if (decision.status != 0) {
    // The request's target is never logged: it holds the token.
    nlohmann::json event = {{"event", "refused"}, {"id", id},           {"role", decision.role_text},
                            {"status", decision.status}, {"reason", decision.reason}};
    // The hash is added only when the decision has one.
    if (!decision.token_hash.empty()) event["token"] = decision.token_hash;
    emit_event(event);
    // Answers with that status, then shuts the TLS down when the answer was written.
    co_await kit::server_refuse_upgrade(*connection, decision.status);
    co_return;
  }

  kit::UpgradeOptions upgrade;
  // Clients carry data, so their messages may be up to 1 MiB; agent and data connections get the 4
  // KiB control limit here.
  upgrade.message_limit = decision.role == Role::client ? DATA_MESSAGE_LIMIT : CONTROL_MESSAGE_LIMIT;
  upgrade.close_timeout = CLOSE_TIMEOUT;
  if (const std::string error = co_await kit::server_accept_upgrade(*connection, std::move(upgrade)); !error.empty()) {
    log_closed(id, role_name(decision.role), {kit::EndHow::error, "accept: " + error});
    co_return;
  }
  // The handshake deadline covers only the time up to the upgrade; left armed, it would abort the
  // WebSocket 10 s after it was last set.
  kit::server_clear_deadline(*connection);
  const DeviceKey& key = *decision.key;
  nlohmann::json event = {{"event", "open"}, {"id", id}, {"role", role_name(decision.role)},
                          {"deviceId", key.device_id}, {"token", short_hash(key.token)}};
  if (decision.role == Role::client) event["port"] = decision.port;
  emit_event(event);

  // The role's serve function owns the connection from here and returns when it ends;
  // serve_upgrade then returns too.
  switch (decision.role) {
    case Role::agent: co_await serve_agent(relay, std::move(connection), id, key); break;
    case Role::data: co_await serve_data(relay, std::move(connection), id, key); break;
    case Role::client: co_await serve_client(relay, std::move(connection), id, key, decision.port); break;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Relay& relay) {
  auto connection = kit::new_server_connection(std::move(socket), relay.tls, "zorvane-relay");
  // One deadline spans the TLS handshake and the first request, and is rearmed for each later
  // request of a kept-alive connection.
  kit::server_set_deadline(*connection, HANDSHAKE_DEADLINE);
  if (const std::string error = co_await kit::server_handshake(*connection); !error.empty()) {
    emit_event({{"event", "tls-failed"}, {"detail", error}});
    co_return;
  }
  for (;;) {
    const kit::HttpRequestResult read = co_await kit::server_read_request(*connection, REQUEST_BODY_LIMIT);
    // A failed read, the peer leaving between requests included, ends the task without a TLS
    // shutdown.
    if (!read.ok) co_return;
    // Each request takes a new id, so one kept-alive connection logs several.
    const std::uint64_t id = relay.next_id++;
    if (read.request.upgrade) {
      // The connection has been moved into the upgrade, so the loop must end here.
      co_await serve_upgrade(relay, std::move(connection), id, read.request);
      co_return;
    }
    // Nothing is served over plain HTTPS yet.
    kit::HttpAnswer answer;
    answer.status = 404;
    answer.keep_alive = read.request.keep_alive;
    // For HEAD, server_answer clears the body after sizing it, so the headers still carry its
    // length.
    answer.head = read.request.method == "HEAD";
    emit_event({{"event", "answered"}, {"id", id}, {"method", read.request.method}, {"status", answer.status}});
    // Stops on a failed write or when the client did not ask to keep the connection; both lead to
    // the TLS shutdown below.
    if (!co_await kit::server_answer(*connection, answer) || !answer.keep_alive) break;
    // Setting a new expiry cancels the pending wait, whose handler then returns without aborting.
    kit::server_set_deadline(*connection, HANDSHAKE_DEADLINE);
  }
  co_await kit::server_shutdown(*connection);
}

}  // namespace zorvane::product
