// Agent connections: registration, and the device's presence while it lasts.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>

#include "relay_kit/event_line.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

namespace {

void send_later(const kit::ServerConnectionPtr& connection, std::string text) {
  asio::co_spawn(
      kit::server_executor(*connection),
      [connection, text = std::move(text)]() -> asio::awaitable<void> {
        co_await kit::server_send(*connection, kit::MessageKind::text, text);
      },
      [](std::exception_ptr failure) { kit::report_task_failure(PROGRAM, failure); });
}

// Gives the device its port (a new one is written to the state file first)
// and makes this connection its agent. False when it gets none.
asio::awaitable<bool> register_device(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                      DeviceKey key, std::string model) {
  Assigned assigned;
  {
    std::lock_guard hold(relay.lock);
    assigned = relay.ports.assign(key, unix_now(), relay.limits.ports_per_token);
    if (assigned.outcome == AssignOutcome::known) relay.seen_unsaved = true;
  }
  if (assigned.outcome == AssignOutcome::range_full || assigned.outcome == AssignOutcome::token_full) {
    const bool token_full = assigned.outcome == AssignOutcome::token_full;
    nlohmann::json event = {{"event", "refused"}, {"id", id}, {"role", "agent"},
                            {"reason", token_full ? "the token holds its ports-per-token" : "no free remote port"},
                            {"deviceId", key.device_id}, {"token", short_hash(key.token)}};
    emit_event(event);
    if (token_full)
      emit_event({{"event", "limit"}, {"limit", "ports-per-token"}, {"value", relay.limits.ports_per_token},
                  {"token", short_hash(key.token)}});
    co_return false;
  }
  const bool added = assigned.outcome == AssignOutcome::added;
  if (added && relay.state) {
    // Written before the port is given out: a port that a restart would
    // forget must never reach anyone.
    {
      std::lock_guard hold(relay.lock);
      relay.seen_unsaved = false;
    }
    const Error error = co_await relay.state->save(relay.ports, relay.grants, relay.lock);
    if (error) emit_event({{"event", "state-failed"}, {"path", relay.state->path()}, {"detail", error.detail}});
  }
  if (kit::server_ended(*connection)) co_return false;
  const auto replaced = relay.devices.register_agent(key, {id, connection, assigned.port});
  if (replaced) {
    emit_event({{"event", "agent-replaced"}, {"id", replaced->id}, {"by", id}, {"deviceId", key.device_id},
                {"token", short_hash(key.token)}});
    close_later(replaced->connection, kit::CLOSE_NORMAL);
  }
  emit_event({{"event", "registered"}, {"id", id}, {"deviceId", key.device_id}, {"model", model},
              {"port", assigned.port}, {"new", added}, {"token", short_hash(key.token)}});
  send_later(connection,
             wire::register_ack_message({.remote_port = std::to_string(assigned.port), .carry_ready = CARRY_READY}));
  // The device host's page lists them even after it restarted; a device
  // without grants hears nothing new.
  bool has_grants = false;
  {
    std::lock_guard hold(relay.lock);
    has_grants = relay.grants.live_count(key) > 0;
  }
  if (has_grants) send_grants(relay, key);
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_agent(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                  DeviceKey key, std::string address) {
  bool registered = false;
  kit::ServerEnd end;
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    if (item.kind != kit::MessageKind::text) continue;
    const auto message = wire::parse_register_message(item.payload);
    if (!message) {
      // Grants are for a device that is registered here, by its own agent.
      if (const auto agent = relay.devices.agent(key); registered && agent && agent->id == id) {
        const std::string text(item.payload);
        co_await serve_grant_request(relay, connection, id, key, address, text);
      }
      continue;
    }
    // Data connections name the device by the URL's deviceId, so the
    // registration must be for that same device.
    if (const std::string named = message->device_id.value_or(""); !named.empty() && named != key.device_id) {
      emit_event({{"event", "refused"}, {"id", id}, {"role", "agent"}, {"reason", "deviceId differs from the URL's"},
                  {"token", short_hash(key.token)}});
      continue;
    }
    const bool done = co_await register_device(relay, connection, id, key, message->model);
    if (done) {
      registered = true;
    } else if (!kit::server_ended(*connection)) {
      co_await kit::server_close(*connection, kit::CLOSE_INTERNAL_ERROR);
    }
  }

  if (registered) {
    if (const auto idle = relay.devices.agent_ended(key, id)) {
      std::uint16_t port = 0;
      {
        // Its port's idle time counts from now, not from when it registered.
        std::lock_guard hold(relay.lock);
        relay.ports.touch(key, unix_now());
        relay.seen_unsaved = true;
        port = relay.ports.port_of(key).value_or(0);
      }
      emit_event({{"event", "unregistered"}, {"id", id}, {"deviceId", key.device_id},
                  {"port", port}, {"token", short_hash(key.token)},
                  {"closedReady", idle->size()}});
      for (const DataPtr& data : *idle) close_later(data->connection, kit::CLOSE_NORMAL);
    }
  }
  log_closed(id, "agent", end);
}

}  // namespace zorvane::relay_server
