// Streams a device opens toward a client, for that client's reverses: the
// mirror of carrying. The client keeps connections ready (reverse-ready,
// with its client id); the device host opens a connection per stream whose
// first message (reverse-open) names the client, and takes one of them. The
// same limits hold as for carried connections: how many are kept, message
// size, the window of bytes in flight each way, and liveness on both sides.
//
// The two connections of a pair may belong to different loops: the pools and
// waiters are under the relay's lock, a waiter's timer is woken by posting to
// its own loop, and the carry itself is the one client_role uses.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "relay_kit/event_line.hpp"
#include "relay_server/carry.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;
using kit::emit_event;

namespace {

using Where = std::pair<DeviceKey, std::string>;  // device, client id

void forget_ready(Relay& relay, const Where& where, const DataConnection* data) {
  std::lock_guard hold(relay.lock);
  const auto found = relay.reverse_ready.find(where);
  if (found == relay.reverse_ready.end()) return;
  std::erase_if(found->second, [data](const DataPtr& d) { return d.get() == data; });
  if (found->second.empty()) relay.reverse_ready.erase(found);
}

// Under the relay's lock. A kept connection that has not ended, if any.
DataPtr take_reverse_ready(Relay& relay, const Where& where) {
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

// Under the relay's lock. Gives `data` to the oldest stream waiting for one;
// false when none waits.
bool hand_to_waiter(Relay& relay, const Where& where, const DataPtr& data) {
  const auto waiting = relay.reverse_waiters.find(where);
  if (waiting == relay.reverse_waiters.end()) return false;
  const auto waiter = waiting->second.front();
  waiting->second.pop_front();
  if (waiting->second.empty()) relay.reverse_waiters.erase(waiting);
  waiter->data = data;
  // The timer belongs to the waiting stream's loop. A wake that comes after
  // its wait ran out finds nothing to cancel, and the data is still seen.
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  return true;
}

enum class Kept { kept, handed, too_many };

Kept keep_ready(Relay& relay, const Where& where, const DataPtr& data) {
  std::lock_guard hold(relay.lock);
  if (hand_to_waiter(relay, where, data)) return Kept::handed;
  auto& ready = relay.reverse_ready[where];
  if (ready.size() >= MAX_READY_PER_DEVICE) return Kept::too_many;
  ready.push_back(data);
  return Kept::kept;
}

// A ready connection of the client for the device's stream on `connection`,
// joined with it in a carry: one kept already, else the next one the client
// makes ready before CARRY_WAIT is over. Null when none comes.
asio::awaitable<std::shared_ptr<Carry>> take_ready_for(Relay& relay, const Where& where,
                                                       const kit::ServerConnectionPtr& connection, std::uint64_t id) {
  const auto deadline = std::chrono::steady_clock::now() + CARRY_WAIT;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  for (;;) {
    DataPtr ready;
    auto waiter = std::make_shared<Relay::ReverseWaiter>(here);
    waiter->timer.expires_at(deadline);
    bool waits = false;
    {
      // A look and, when nothing is kept, a place in the queue at once: one
      // made ready in between would otherwise sit unseen in the pool.
      std::lock_guard hold(relay.lock);
      ready = take_reverse_ready(relay, where);
      if (!ready && std::chrono::steady_clock::now() < deadline) {
        relay.reverse_waiters[where].push_back(waiter);
        waits = true;
      }
    }
    if (waits) {
      boost::system::error_code ignored;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      std::lock_guard hold(relay.lock);
      if (const auto waiting = relay.reverse_waiters.find(where); waiting != relay.reverse_waiters.end()) {
        std::erase(waiting->second, waiter);
        if (waiting->second.empty()) relay.reverse_waiters.erase(waiting);
      }
      // One handed over just as the time ran out still counts.
      ready = std::move(waiter->data);
    }
    if (!ready) co_return nullptr;
    // One whose reader ended after it was handed over (on its own loop) is
    // no use: the client may have another.
    auto carry = make_carry(ready->id, id, 0, where.first, ready->connection, connection);
    if (ready->take(carry)) co_return carry;
  }
}

}  // namespace

asio::awaitable<void> serve_reverse_ready(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                          DeviceKey key, std::string client) {
  const Where where{key, client};
  kit::ServerEnd end;
  const auto data = std::make_shared<DataConnection>();
  data->id = id;
  data->connection = connection;
  if (keep_ready(relay, where, data) == Kept::too_many) {
    emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-client"}, {"reason", "too many ready connections"},
                {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
    co_await kit::server_close(*connection, kit::CLOSE_POLICY);
    log_closed(id, "adb-client", {kit::EndHow::close_frame, "closed by the relay"});
    co_return;
  }
  kit::server_message_limit(*connection, DATA_MESSAGE_LIMIT);
  emit_event({{"event", "reverse-ready"}, {"id", id}, {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
  std::shared_ptr<Carry> carry;  // once a stream of the device has taken it
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    if (!carry) carry = data->carry();
    if (!carry) {
      emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-client"}, {"reason", "message before carrying"},
                  {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
      forget_ready(relay, where, data.get());
      close_later(connection, kit::CLOSE_POLICY);
      continue;
    }
    if (item.kind != kit::MessageKind::binary) continue;
    co_await carry_forward(carry, CarrySide::client, item.payload);
  }
  // From here no stream takes it; one that did already carries on.
  carry = data->finish();
  if (carry)
    carry_side_ended(carry, CarrySide::client, end);
  else
    forget_ready(relay, where, data.get());
  log_closed(id, "adb-client", end);
}

asio::awaitable<void> serve_reverse_open(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                         DeviceKey key, std::string client, std::string text) {
  const Where where{key, client};
  // The client starts keeping them only when it first asks for a reverse:
  // the first stream may come before one is there.
  const std::shared_ptr<Carry> carry = co_await take_ready_for(relay, where, connection, id);
  kit::ServerEnd end;
  if (!carry) {
    // The client has gone, or keeps none ready: the device host closes the
    // device's stream, as when nothing listens.
    emit_event({{"event", "refused"}, {"id", id}, {"role", "adb-agent"}, {"reason", "no reverse-ready connection"},
                {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
    co_await kit::server_close(*connection, kit::CLOSE_POLICY);
    log_closed(id, "adb-agent", {kit::EndHow::close_frame, "closed by the relay"});
    co_return;
  }
  kit::server_message_limit(*connection, DATA_MESSAGE_LIMIT);
  kit::server_watch(*connection, relay.limits.carry_ping);
  kit::server_watch(*carry->client, relay.limits.carry_ping);
  emit_event({{"event", "paired"}, {"kind", "reverse"}, {"client", carry->client_id}, {"data", id},
              {"deviceId", key.device_id}, {"token", short_hash(key.token)}});
  // The client learns which stream this is before any of its bytes: only
  // this reader fills the pipe toward the client, and it has not read yet.
  const Error told = co_await kit::server_send(*carry->client, kit::MessageKind::text, text);
  if (told) close_later(connection, kit::CLOSE_NORMAL);
  start_carry(carry);
  for (;;) {
    const kit::ServerItem item = co_await kit::server_receive(*connection);
    if (!item.ok) {
      end = item.end;
      break;
    }
    if (item.kind != kit::MessageKind::binary) continue;
    co_await carry_forward(carry, CarrySide::device, item.payload);
  }
  carry_side_ended(carry, CarrySide::device, end);
  log_closed(id, "adb-agent", end);
}

}  // namespace zorvane::relay_server
