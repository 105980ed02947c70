// Streams a device opens toward a client, for that client's reverses: the
// mirror of carrying. The client keeps connections ready (reverse-ready,
// with its client id); the device host opens a connection per stream whose
// first message (reverse-open) names the client, and takes one of them. The
// same limits hold as for carried connections: how many are kept, message
// size, one message in flight each way, and liveness on both sides.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_kit/event_line.hpp"
#include "relay_server/carry.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

namespace {

void forget_ready(Relay& relay, const std::pair<DeviceKey, std::string>& where, const DataConnection* data) {
  const auto found = relay.reverse_ready.find(where);
  if (found == relay.reverse_ready.end()) return;
  std::erase_if(found->second, [data](const DataPtr& d) { return d.get() == data; });
  if (found->second.empty()) relay.reverse_ready.erase(found);
}

DataPtr take_reverse_ready(Relay& relay, const std::pair<DeviceKey, std::string>& where) {
  const auto found = relay.reverse_ready.find(where);
  if (found == relay.reverse_ready.end()) return nullptr;
  DataPtr taken;
  while (!taken && !found->second.empty()) {
    DataPtr next = std::move(found->second.front());
    found->second.pop_front();
    if (!kit::server_ended(*next->connection)) taken = std::move(next);
  }
  if (found->second.empty()) relay.reverse_ready.erase(found);
  return taken;
}

}  // namespace

asio::awaitable<void> serve_reverse_ready(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                          DeviceKey key, std::string client) {
  const std::pair<DeviceKey, std::string> where{key, client};
  kit::ServerEnd end;
  if (relay.reverse_ready[where].size() >= MAX_READY_PER_DEVICE) {
    emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-client"}, {"reason", "too many ready connections"},
                {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
    co_await kit::server_close(*connection, kit::CLOSE_POLICY);
    log_closed(id, "adb-client", {kit::EndHow::close_frame, "closed by the relay"});
    co_return;
  }
  const auto data = std::make_shared<DataConnection>(DataConnection{id, connection, nullptr});
  if (const auto waiting = relay.reverse_waiters.find(where); waiting != relay.reverse_waiters.end()) {
    const auto waiter = waiting->second.front();
    waiting->second.pop_front();
    if (waiting->second.empty()) relay.reverse_waiters.erase(waiting);
    waiter->data = data;
    waiter->timer.cancel();
  } else {
    relay.reverse_ready[where].push_back(data);
  }
  kit::server_message_limit(*connection, DATA_MESSAGE_LIMIT);
  emit_event({{"event", "reverse-ready"}, {"id", id}, {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    Carry* carry = data->carry.get();
    if (!carry) {
      emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-client"}, {"reason", "message before carrying"},
                  {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
      forget_ready(relay, where, data.get());
      close_later(connection, kit::CLOSE_POLICY);
      continue;
    }
    if (item.kind != kit::MessageKind::binary) continue;
    const Error error = co_await kit::server_send(*carry->data, kit::MessageKind::binary, item.payload);
    if (error) {
      close_later(connection, kit::CLOSE_NORMAL);
      continue;
    }
    carry->to_device += item.payload.size();
  }
  if (data->carry)
    carry_side_ended(*data->carry, "client", end);
  else
    forget_ready(relay, where, data.get());
  data->carry.reset();
  log_closed(id, "adb-client", end);
}

asio::awaitable<void> serve_reverse_open(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                         DeviceKey key, std::string client, std::string text) {
  const std::pair<DeviceKey, std::string> where{key, client};
  DataPtr ready = take_reverse_ready(relay, where);
  if (!ready) {
    // The client starts keeping them only when it first asks for a
    // reverse: the first stream may come before one is there.
    auto waiter = std::make_shared<Relay::ReverseWaiter>(co_await asio::this_coro::executor);
    relay.reverse_waiters[where].push_back(waiter);
    waiter->timer.expires_after(CARRY_WAIT);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (const auto waiting = relay.reverse_waiters.find(where); waiting != relay.reverse_waiters.end()) {
      std::erase(waiting->second, waiter);
      if (waiting->second.empty()) relay.reverse_waiters.erase(waiting);
    }
    ready = std::move(waiter->data);
    if (ready && kit::server_ended(*ready->connection)) ready.reset();
  }
  kit::ServerEnd end;
  if (!ready) {
    // The client has gone, or keeps none ready: the device host closes the
    // device's stream, as when nothing listens.
    emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-agent"}, {"reason", "no reverse-ready connection"},
                {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
    co_await kit::server_close(*connection, kit::CLOSE_POLICY);
    log_closed(id, "adb-agent", {kit::EndHow::close_frame, "closed by the relay"});
    co_return;
  }
  auto carry = std::make_shared<Carry>();
  carry->client_id = ready->id;
  carry->data_id = id;
  carry->key = key;
  carry->client = ready->connection;
  carry->data = connection;
  ready->carry = carry;
  kit::server_message_limit(*connection, DATA_MESSAGE_LIMIT);
  kit::server_watch(*connection, relay.limits.carry_ping);
  kit::server_watch(*ready->connection, relay.limits.carry_ping);
  emit_event({{"event", "paired"}, {"kind", "reverse"}, {"client", ready->id}, {"data", id},
              {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
  const Error told = co_await kit::server_send(*carry->client, kit::MessageKind::text, text);
  if (told) close_later(connection, kit::CLOSE_NORMAL);
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    if (item.kind != kit::MessageKind::binary) continue;
    const Error error = co_await kit::server_send(*carry->client, kit::MessageKind::binary, item.payload);
    if (error) {
      close_later(connection, kit::CLOSE_NORMAL);
      continue;
    }
    carry->to_client += item.payload.size();
  }
  carry_side_ended(*carry, "device", end);
  log_closed(id, "adb-agent", end);
}

}  // namespace zorvane::relay_server
