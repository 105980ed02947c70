// A connection to zorvane-relay up to its role: the source address's share,
// TLS, the device page over plain HTTPS, and the upgrade, let in or refused.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_kit/event_line.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"
#include "relay_server/upgrade_decision.hpp"
#include "wire/grant_messages.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

void close_later(const kit::ServerConnectionPtr& connection, std::uint16_t code) {
  // A close that fails needs no word: the connection has ended either way.
  asio::co_spawn(kit::server_executor(*connection), kit::server_close(*connection, code),
                 [connection](std::exception_ptr failure, Error) { kit::report_task_failure(PROGRAM, failure); });
}

void log_closed(std::uint64_t id, std::string_view role, const kit::ServerEnd& end) {
  emit_event({{"event", "closed"}, {"id", id}, {"role", std::string(role)}, {"how", kit::end_how_name(end.how)}, {"detail", end.detail}});
}

asio::awaitable<void> pause_for_token_failure() {
  asio::steady_timer pause(co_await asio::this_coro::executor, TOKEN_FAILURE_DELAY);
  boost::system::error_code ignored;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

namespace {

// Counts a connection against its source address for as long as it lasts.
struct AddressShare {
  Relay& relay;
  std::string address;
  ~AddressShare() {
    std::lock_guard hold(relay.lock);
    relay.addresses.close(address);
  }
};

asio::awaitable<void> serve_upgrade(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                    const std::string& address, const kit::HttpRequest& request) {
  UpgradeDecision decision;
  {
    std::lock_guard hold(relay.lock);
    decision = decide_upgrade(request.target, relay.tokens, relay.ports, &relay.grants, unix_now());
  }
  if (decision.status != 0) {
    // The request's target is never logged: it holds the token.
    nlohmann::json event = {{"event", "refused"}, {"id", id},           {"role", decision.role_text},
                            {"status", decision.status}, {"reason", decision.reason}};
    if (!decision.token_hash.empty()) event["token"] = decision.token_hash;
    if (!decision.grant_id.empty()) event["grant"] = decision.grant_id;
    event["address"] = address;
    if (decision.status == 401) {
      // Logged before the pause, so the line tells when the attempt came.
      bool slow = false;
      {
        std::lock_guard hold(relay.lock);
        slow = relay.addresses.token_failed(address, std::chrono::steady_clock::now());
      }
      event["slowed"] = slow;
      emit_event(event);
      if (slow) co_await pause_for_token_failure();
    } else {
      emit_event(event);
    }
    co_await kit::server_refuse_upgrade(*connection, decision.status, decision.status_text);
    co_return;
  }

  kit::UpgradeOptions upgrade;
  upgrade.message_limit = decision.role == Role::client ? DATA_MESSAGE_LIMIT : CONTROL_MESSAGE_LIMIT;
  upgrade.close_timeout = CLOSE_TIMEOUT;
  // Until a pairing gives a connection the carry's period.
  upgrade.idle_ping = relay.limits.idle_ping;
  if (const Error error = co_await kit::server_accept_upgrade(*connection, std::move(upgrade))) {
    log_closed(id, role_name(decision.role), {kit::EndHow::error, "accept: " + error.detail});
    co_return;
  }
  kit::server_clear_deadline(*connection);
  const DeviceKey& key = *decision.key;
  nlohmann::json event = {{"event", "open"}, {"id", id}, {"role", std::string(role_name(decision.role))},
                          {"deviceId", key.device_id}, {"token", short_hash(key.token)}, {"address", address}};
  if (decision.role == Role::client) event["port"] = decision.port;
  if (decision.grant) event["grant"] = decision.grant_id;
  emit_event(event);
  if (decision.grant) {
    // It may have ended while the upgrade was under way. Looked at and
    // joined to its grant in one step: a revocation on another loop either
    // comes first and is seen here, or comes after and ends this connection.
    const std::optional<GrantState> state = grant_used(relay, *decision.grant, id, address, connection);
    if (state != GrantState::live) {
      const bool revoked = state == GrantState::revoked;
      co_await kit::server_close(*connection, revoked ? wire::CLOSE_GRANT_REVOKED : wire::CLOSE_GRANT_EXPIRED);
      log_closed(id, role_name(decision.role), {kit::EndHow::close_frame, "grant ended"});
      co_return;
    }
  }

  switch (decision.role) {
    case Role::agent: co_await serve_agent(relay, std::move(connection), id, key, address); break;
    case Role::data: co_await serve_data(relay, std::move(connection), id, key); break;
    case Role::client:
      co_await serve_client(relay, std::move(connection), id, key, decision.port, decision.grant);
      break;
  }
}

}  // namespace

asio::awaitable<void> serve_relay_connection(asio::ip::tcp::socket socket, Relay& relay) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;  // gone before it was served
  const std::string address = peer.address().to_string();
  AddressOpen opened;
  {
    std::lock_guard hold(relay.lock);
    opened = relay.addresses.open(address);
  }
  if (opened != AddressOpen::opened) {
    // One line when the cap is reached, not one per connection refused: a
    // flood must not flood the journal too.
    if (opened == AddressOpen::refused_first)
      emit_event({{"event", "limit"}, {"limit", "connections-per-address"}, {"address", address},
                  {"value", relay.limits.connections_per_address}});
    socket.close(ec);
    co_return;
  }
  AddressShare share{relay, address};

  kit::ServerConnectionPtr connection;
  {
    // A certificate reload must not change the context under the copy that
    // each connection's TLS state takes of it.
    std::lock_guard hold(relay.lock);
    connection = kit::new_server_connection(std::move(socket), relay.tls, std::string(PROGRAM));
  }
  kit::server_set_deadline(*connection, HANDSHAKE_DEADLINE);
  if (const Error error = co_await kit::server_handshake(*connection)) {
    emit_event({{"event", "tls-failed"}, {"address", address}, {"detail", error.detail}});
    co_return;
  }
  for (;;) {
    const kit::HttpRequestResult read = co_await kit::server_read_request(*connection, REQUEST_BODY_LIMIT);
    if (read.error) co_return;
    const std::uint64_t id = relay.next_id++;
    if (read.request.upgrade) {
      co_await serve_upgrade(relay, std::move(connection), id, address, read.request);
      co_return;
    }
    if (!co_await serve_page(relay, *connection, id, address, read.request) || !read.request.keep_alive) break;
    kit::server_set_deadline(*connection, HANDSHAKE_DEADLINE);
  }
  co_await kit::server_shutdown(*connection);
}

}  // namespace zorvane::relay_server
