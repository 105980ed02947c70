#pragma once
// The devices registered right now: each one's agent connection, its ready
// data connections, and the clients waiting for one. Connections of every
// loop of the relay use it at once, so each call takes the object's own lock
// for as long as it runs (never across a wait) and calls out to nothing while
// holding it.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay_server/port_table.hpp"
#include "relay_kit/server_connection.hpp"

namespace zorvane::relay_server {

struct Carry;

// A data connection that said carry-ready. Its carry is set once, when a
// client takes it (on the client's loop); from then on its reader (on its
// own loop) forwards to that client.
struct DataConnection {
  std::uint64_t id = 0;
  kit::ServerConnectionPtr connection;

  std::shared_ptr<Carry> carry() const {
    std::lock_guard hold(lock_);
    return carry_;
  }
  // A client takes it for `carry`; false once its reader has ended.
  bool take(std::shared_ptr<Carry> carry) {
    std::lock_guard hold(lock_);
    if (finished_) return false;
    carry_ = std::move(carry);
    return true;
  }
  // Its reader has ended: the carry it was taken for, if any, which it no
  // longer holds (the carry holds this connection).
  std::shared_ptr<Carry> finish() {
    std::lock_guard hold(lock_);
    finished_ = true;
    return std::move(carry_);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Carry> carry_;
  bool finished_ = false;
};
using DataPtr = std::shared_ptr<DataConnection>;

struct AgentConnection {
  std::uint64_t id = 0;
  kit::ServerConnectionPtr connection;
  std::uint16_t port = 0;
};

enum class ReadyOutcome { kept, handed, not_registered, too_many };
enum class WaitOutcome { paired, offline, timeout };
struct WaitResult {
  WaitOutcome outcome = WaitOutcome::timeout;
  DataPtr data;
};

class Devices {
 public:

  // Makes `agent` the device's agent connection. Returns the one it replaces,
  // if another was registered.
  std::optional<AgentConnection> register_agent(const DeviceKey& key, AgentConnection agent);
  // The agent connection `agent_id` has ended. When it was the device's
  // current one, the device is unregistered, its waiting clients learn that it
  // is offline, and its idle data connections are returned for closing;
  // otherwise nothing happens and nothing is returned.
  std::optional<std::vector<DataPtr>> agent_ended(const DeviceKey& key, std::uint64_t agent_id);
  // A copy: the entry may go as soon as the lock is let go.
  std::optional<AgentConnection> agent(const DeviceKey& key) const;

  // A data connection of the device became ready: the longest-waiting client
  // takes it, else it is kept for the next one.
  ReadyOutcome add_ready(const DeviceKey& key, const DataPtr& data);
  // An idle data connection ended.
  void remove_ready(const DeviceKey& key, const DataConnection* data);
  std::size_t ready_count(const DeviceKey& key) const;
  // A kept data connection, never handed out twice; null when none is kept.
  DataPtr take_ready(const DeviceKey& key);
  // A kept data connection at once, or else the next one that becomes ready
  // within `limit`, waiting on the caller's executor.
  boost::asio::awaitable<WaitResult> wait_ready(const DeviceKey& key, std::chrono::steady_clock::duration limit);

 private:
  // `data` and `offline` are the lock's; the timer is its waiter's, woken
  // from other loops through wake().
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    DataPtr data;
    bool offline = false;
  };
  static void wake(const std::shared_ptr<Waiter>& waiter);
  struct Device {
    AgentConnection agent;
    std::deque<DataPtr> ready;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  mutable std::mutex lock_;
  std::map<DeviceKey, Device> devices_;
};

}  // namespace zorvane::relay_server
