// Client connections (adb-client): idle until their first message, then
// joined with a ready data connection of the device their port names.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <optional>

#include "relay_server/carry.hpp"
#include "relay_kit/event_line.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"
#include "wire/adb_host.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

namespace {

// Why a client gets no data connection, in the words its adb prints.
const Error OFFLINE{ErrorKind::plain, "device host offline"};
const Error NO_ANSWER{ErrorKind::plain, "device host did not answer"};

struct FoundData {
  DataPtr data;
  Error error{};  // when there is none
};

// A ready data connection of the device, asking the device host for one
// when none is kept.
asio::awaitable<FoundData> find_data(Relay& relay, std::uint64_t id, const DeviceKey& key, std::uint16_t port) {
  const std::optional<AgentConnection> agent = relay.devices.agent(key);
  if (!agent) co_return FoundData{nullptr, OFFLINE};
  if (DataPtr data = relay.devices.take_ready(key)) co_return FoundData{std::move(data)};
  emit_event({{"event", "carry-request"}, {"id", agent->id}, {"client", id}, {"deviceId", key.device_id},
              {"port", port}, {"token", short_hash(key.token)}});
  const kit::ServerConnectionPtr agent_connection = agent->connection;
  // A failed send shows as the agent's end, which ends the wait as offline.
  const std::string request = wire::carry_request_message();
  co_await kit::server_send(*agent_connection, kit::MessageKind::text, request);
  WaitResult waited = co_await relay.devices.wait_ready(key, CARRY_WAIT);
  FoundData found{std::move(waited.data)};
  if (waited.outcome == WaitOutcome::offline) found.error = OFFLINE;
  if (waited.outcome == WaitOutcome::timeout) found.error = NO_ANSWER;
  co_return found;
}

}  // namespace

asio::awaitable<void> serve_client(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                   DeviceKey key, std::uint16_t port, std::optional<TokenDigest> grant) {
  std::shared_ptr<Carry> carry;
  kit::ServerEnd end;
  // Set when the client's own-adb endpoint marked the connection: the device
  // host learns it with the first bytes, and only then takes a reverse.
  std::optional<std::string> endpoint_client;
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    if (item.kind != kit::MessageKind::binary) {
      if (carry || endpoint_client) continue;
      // A connection kept ready for the streams the device opens toward
      // this client: served as such from here on.
      if (auto ready_for = wire::parse_reverse_ready(item.payload)) {
        co_await serve_reverse_ready(relay, connection, id, key, std::move(*ready_for));
        co_return;
      }
      endpoint_client = wire::parse_carry_endpoint(item.payload);
      continue;
    }
    if (!carry) {
      FoundData found;
      for (;;) {
        found = co_await find_data(relay, id, key, port);
        if (!found.data) break;
        // One whose reader ended after it was handed over (on its own loop)
        // is no use: the device host may have another.
        auto joined = make_carry(id, found.data->id, port, key, connection, found.data->connection);
        if (found.data->take(joined)) {
          carry = std::move(joined);
          break;
        }
      }
      const DataPtr data = std::move(found.data);
      if (!data) {
        emit_event({{"event", "carry-failed"}, {"id", id}, {"deviceId", key.device_id}, {"port", port},
                    {"message", found.error.detail}, {"token", short_hash(key.token)}});
        // The adb server's own way of saying no, which the client's adb prints.
        const std::string refusal = wire::frame_failure(found.error.detail);
        co_await kit::server_send(*connection, kit::MessageKind::binary, refusal);
        co_await kit::server_close(*connection, kit::CLOSE_NORMAL);
        end = {kit::EndHow::close_frame, "closed by the relay"};
        break;
      }
      start_carry(carry);
      // Its grant's end ends the device's side as well.
      if (grant) grant_paired(relay, *grant, connection, data->connection);
      kit::server_watch(*connection, relay.limits.carry_ping);
      kit::server_watch(*data->connection, relay.limits.carry_ping);
      emit_event({{"event", "paired"}, {"client", id}, {"data", data->id}, {"deviceId", key.device_id},
                  {"port", port}, {"token", short_hash(key.token)}, {"endpoint", endpoint_client.has_value()}});
      if (endpoint_client) {
        const std::string from = wire::carry_from_message(*endpoint_client);
        const Error error = co_await kit::server_send(*carry->data, kit::MessageKind::text, from);
        if (error) close_later(connection, kit::CLOSE_NORMAL);
      }
    }
    co_await carry_forward(carry, CarrySide::client, item.payload);
  }
  if (carry) carry_side_ended(carry, CarrySide::client, end);
  log_closed(id, "adb-client", end);
}

}  // namespace zorvane::relay_server
