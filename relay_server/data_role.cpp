// Data connections (adb-agent): ready ones wait for a client; once taken,
// this connection's reader carries the device's bytes to that client.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <optional>

#include "relay_server/carry.hpp"
#include "relay_kit/event_line.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

namespace {

// Until it is ready: the device host's one-shot connection after a
// registration ends here without a word, and is never paired.
asio::awaitable<bool> await_ready(Relay& relay, const kit::ServerConnectionPtr& connection, std::uint64_t id,
                                  const DeviceKey& key, const DataPtr& data, kit::ServerEnd& end,
                                  std::optional<std::pair<std::string, std::string>>& reverse) {
  const kit::ServerItem first = co_await kit::server_receive(*connection);
  if (!first.ok) {
    end = first.end;
    co_return false;
  }
  // A stream the device opened toward a client, not a ready connection.
  if (first.kind == kit::MessageKind::text) {
    if (auto open = wire::parse_reverse_open(first.payload)) {
      reverse.emplace(std::move(open->client), std::string(first.payload));
      co_return false;
    }
  }
  const char* refusal = nullptr;
  if (first.kind != kit::MessageKind::text || !wire::is_carry_ready(first.payload)) {
    refusal = "no carry-ready";
  } else {
    switch (relay.devices.add_ready(key, data)) {
      case ReadyOutcome::kept:
      case ReadyOutcome::handed: break;
      case ReadyOutcome::not_registered: refusal = "device not registered"; break;
      case ReadyOutcome::too_many: refusal = "too many ready connections"; break;
    }
  }
  if (refusal) {
    emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-agent"}, {"reason", refusal},
                {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
    co_await kit::server_close(*connection, kit::CLOSE_POLICY);
    end = {kit::EndHow::close_frame, "closed by the relay"};
    co_return false;
  }
  kit::server_message_limit(*connection, DATA_MESSAGE_LIMIT);
  emit_event({{"event", "ready"}, {"id", id}, {"deviceId", key.device_id}, {"token", short_hash(key.token)},
              {"ready", relay.devices.ready_count(key)}});
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_data(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                 DeviceKey key) {
  const auto data = std::make_shared<DataConnection>();
  data->id = id;
  data->connection = connection;
  kit::ServerEnd end;
  std::optional<std::pair<std::string, std::string>> reverse;  // client, first message
  const bool ready = co_await await_ready(relay, connection, id, key, data, end, reverse);
  if (reverse) {
    co_await serve_reverse_open(relay, connection, id, key, std::move(reverse->first), std::move(reverse->second));
    co_return;
  }
  if (!ready) {
    log_closed(id, "adb-agent", end);
    co_return;
  }
  std::shared_ptr<Carry> carry;  // once a client has taken this connection
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    if (!carry) carry = data->carry();
    if (!carry) {
      // An idle ready connection speaks only after its first message.
      emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-agent"}, {"reason", "message before carrying"},
                  {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
      relay.devices.remove_ready(key, data.get());
      close_later(connection, kit::CLOSE_POLICY);
      continue;
    }
    // Text is not part of a carry; a later version may use it.
    if (item.kind != kit::MessageKind::binary) continue;
    co_await carry_forward(carry, CarrySide::device, item.payload);
  }
  // From here no client takes it; one that did already carries on.
  carry = data->finish();
  if (carry)
    carry_side_ended(carry, CarrySide::device, end);
  else
    relay.devices.remove_ready(key, data.get());
  log_closed(id, "adb-agent", end);
}

}  // namespace zorvane::relay_server
