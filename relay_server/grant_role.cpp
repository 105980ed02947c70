// Grants on the relay: made and revoked over a device's agent connection,
// used by clients, ended by revocation or by time. Every step leaves a line
// with the grant's short id, the device and the source address.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_kit/event_line.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"
#include "wire/grant_messages.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

namespace {

// 160 random bits as 40 hex digits: nothing to guess at, and plain in a URL.
std::string new_grant_code() {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string code;
  for (const unsigned char b : bytes) {
    code += hex[b >> 4];
    code += hex[b & 15];
  }
  return code;
}

asio::awaitable<void> send_text(kit::ServerConnectionPtr connection, std::string text) {
  co_await kit::server_send(*connection, kit::MessageKind::text, text);
}

void send_text_later(const kit::ServerConnectionPtr& connection, std::string text) {
  asio::co_spawn(kit::server_executor(*connection), send_text(connection, std::move(text)),
                 [](std::exception_ptr failure) { kit::report_task_failure(PROGRAM, failure); });
}

asio::awaitable<void> save_state(Relay& relay) {
  if (!relay.state) co_return;
  const Error error = co_await relay.state->save(relay.ports, relay.grants, relay.lock);
  if (error) emit_event({{"event", "state-failed"}, {"path", relay.state->path()}, {"detail", error.detail}});
}

// Ends what was opened with the grant (taken from the grant under the
// relay's lock) and says how many were open. Each is ended on its own loop.
std::size_t end_connections(const std::vector<GrantConnection>& connections, std::uint16_t close_code) {
  std::size_t open = 0;
  for (const GrantConnection& connection : connections) {
    if (connection.client.expired()) continue;
    ++open;
    end_grant_connection(connection, close_code);
  }
  return open;
}

}  // namespace

namespace {

// Parameters, not a lambda's captures: a coroutine's parameters live in its
// frame for as long as it runs.
asio::awaitable<void> close_then_abort(kit::ServerConnectionPtr client, kit::ServerConnectionPtr data,
                                       std::uint16_t code) {
  asio::co_spawn(kit::server_executor(*client), kit::server_close(*client, code),
                 [client](std::exception_ptr failure, Error) { kit::report_task_failure(PROGRAM, failure); });
  asio::steady_timer grace(co_await asio::this_coro::executor, GRANT_END_GRACE);
  boost::system::error_code ignored;
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  kit::server_abort(*client);
  if (data) kit::server_abort(*data);
}

}  // namespace

void end_grant_connection(const GrantConnection& connection, std::uint16_t code) {
  kit::ServerConnectionPtr client = connection.client.lock();
  if (!client) return;
  const auto executor = kit::server_executor(*client);
  asio::co_spawn(executor, close_then_abort(std::move(client), connection.data.lock(), code),
                 [](std::exception_ptr failure) { kit::report_task_failure(PROGRAM, failure); });
}

void send_grants(Relay& relay, const DeviceKey& key) {
  const std::optional<AgentConnection> agent = relay.devices.agent(key);
  if (!agent) return;
  std::vector<wire::GrantInfo> live;
  {
    std::lock_guard hold(relay.lock);
    live = relay.grants.live_of(key);
  }
  send_text_later(agent->connection, wire::grants_message(live));
}

std::optional<GrantState> grant_used(Relay& relay, const TokenDigest& code, std::uint64_t id,
                                     const std::string& address, const kit::ServerConnectionPtr& connection) {
  std::optional<Grant> grant;
  {
    std::lock_guard hold(relay.lock);
    grant = relay.grants.find(code, unix_now());
    if (!grant) return std::nullopt;
    if (grant->state != GrantState::live) return grant->state;
    relay.grants.used(code, unix_now(), address);
    relay.grants.attach(code, {connection, {}});
    // Last use is shown on the owner's page; it reaches the disk with the
    // next write rather than one write per connection.
    relay.seen_unsaved = true;
  }
  emit_event({{"event", "grant-used"}, {"grant", grant->id()}, {"id", id}, {"deviceId", grant->key.device_id},
              {"token", short_hash(grant->key.token)}, {"address", address}});
  send_grants(relay, grant->key);
  return GrantState::live;
}

void grant_paired(Relay& relay, const TokenDigest& code, const kit::ServerConnectionPtr& client,
                  const kit::ServerConnectionPtr& data) {
  std::optional<Grant> ended;
  {
    std::lock_guard hold(relay.lock);
    if (relay.grants.attach(code, {client, data})) return;
    ended = relay.grants.find(code, unix_now());
  }
  // Revoked or run out while the client waited for the device: the
  // connections that ending found did not include this pair yet.
  const bool revoked = ended && ended->state == GrantState::revoked;
  end_grant_connection({client, data}, revoked ? wire::CLOSE_GRANT_REVOKED : wire::CLOSE_GRANT_EXPIRED);
}

asio::awaitable<void> serve_grant_request(Relay& relay, const kit::ServerConnectionPtr& agent, std::uint64_t id,
                                          const DeviceKey& key, const std::string& address, const std::string& text) {
  const wire::GrantRequestRead read = wire::parse_grant_request(text);
  wire::GrantAnswer answer{.request = read.request_number};
  const auto refuse = [&](std::string why) {
    emit_event({{"event", "grant-refused"}, {"id", id}, {"deviceId", key.device_id}, {"token", short_hash(key.token)},
                {"address", address}, {"reason", why}});
    answer.error = std::move(why);
  };
  if (!read.request) {
    refuse(read.error);
  } else if (read.request->kind == wire::GrantRequest::Kind::make) {
    const std::string code = new_grant_code();
    const TokenDigest digest = token_digest(code);
    const std::int64_t now = unix_now();
    MakeOutcome made = MakeOutcome::too_many;
    if (!code.empty()) {
      std::lock_guard hold(relay.lock);
      made = relay.grants.make(key, digest, now, read.request->seconds);
      // The expiry task waits for the soonest expiry, which may now be this.
      if (made == MakeOutcome::made && relay.grants_changed) relay.grants_changed();
    }
    if (code.empty()) {
      refuse("no random bytes to be had");
    } else if (made == MakeOutcome::too_many) {
      refuse("the device has " + std::to_string(GRANTS_PER_DEVICE) + " live grants already");
    } else {
      // On disk before the code is given out, as a new port is.
      co_await save_state(relay);
      answer.code = code;
      answer.grant = {short_hash(digest), now + read.request->seconds, 0, {}};
      emit_event({{"event", "grant-made"}, {"grant", answer.grant.id}, {"id", id}, {"deviceId", key.device_id},
                  {"token", short_hash(key.token)}, {"address", address}, {"expires", answer.grant.expires},
                  {"seconds", read.request->seconds}});
    }
  } else {
    std::optional<Grant> revoked;
    std::vector<GrantConnection> connections;
    {
      // Revoked and its connections taken in one step: one let in on another
      // loop is either refused as revoked or among them.
      std::lock_guard hold(relay.lock);
      if (const Grant* grant = relay.grants.revoke(key, read.request->id, unix_now())) {
        revoked = *grant;
        connections = relay.grants.detach_all(grant->code);
      }
    }
    if (!revoked) {
      refuse("no live grant " + read.request->id + " for this device");
    } else {
      answer.grant.id = revoked->id();
      const std::size_t closed = end_connections(connections, wire::CLOSE_GRANT_REVOKED);
      emit_event({{"event", "grant-revoked"}, {"grant", answer.grant.id}, {"id", id}, {"deviceId", key.device_id},
                  {"token", short_hash(key.token)}, {"address", address}, {"closed", closed}});
      co_await save_state(relay);
    }
  }
  const std::string message = wire::grant_answer_message(answer);
  co_await kit::server_send(*agent, kit::MessageKind::text, message);
  if (answer.error.empty()) send_grants(relay, key);
}

asio::awaitable<void> expire_grants(Relay& relay) {
  asio::system_timer timer(co_await asio::this_coro::executor);
  {
    // Called under the lock from any loop: the timer is this task's, so the
    // wake is queued to this loop, where it runs only once the task waits
    // again; a grant made while the task looks for the soonest expiry is
    // either seen by that look or ends the wait.
    std::lock_guard hold(relay.lock);
    relay.grants_changed = [&timer] { asio::post(timer.get_executor(), [&timer] { timer.cancel(); }); };
  }
  for (;;) {
    std::vector<Grant> due;
    std::vector<std::vector<GrantConnection>> connections;
    std::optional<std::int64_t> next;
    {
      std::lock_guard hold(relay.lock);
      due = relay.grants.expire_due(unix_now());
      for (const Grant& grant : due) connections.push_back(relay.grants.detach_all(grant.code));
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
      const Grant& grant = due[i];
      const std::size_t closed = end_connections(connections[i], wire::CLOSE_GRANT_EXPIRED);
      emit_event({{"event", "grant-expired"}, {"grant", grant.id()}, {"deviceId", grant.key.device_id},
                  {"token", short_hash(grant.key.token)}, {"address", grant.last_address}, {"closed", closed}});
    }
    if (!due.empty()) {
      co_await save_state(relay);
      std::vector<DeviceKey> keys;
      for (const Grant& grant : due) keys.push_back(grant.key);
      for (const DeviceKey& key : keys) send_grants(relay, key);
    }
    {
      std::lock_guard hold(relay.lock);
      next = relay.grants.next_expiry();
    }
    // Expiry is in whole seconds: wake at the start of the one it falls in.
    timer.expires_at(next ? std::chrono::system_clock::time_point(std::chrono::seconds(*next))
                          : std::chrono::system_clock::now() + std::chrono::hours(1));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace zorvane::relay_server
