/*
 * Keeps, per device key and under one mutex, the registered agent, a queue of idle ready data
 * connections and a queue of waiting requests. A new ready connection goes straight to the oldest
 * waiter if there is one, otherwise into the queue up to MAX_READY_PER_DEVICE. Each waiter sleeps
 * on its own timer, which wake cancels, so a hand-over, the agent's end and the time limit all end
 * the same wait. Waiter fields are written under the lock and read under it after waking.
 */
#include "relay_server/devices.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

void Devices::wake(const std::shared_ptr<Waiter>& waiter) {
  // The timer is used only on its waiter's executor; a wake that comes after
  // the wait timed out finds nothing to cancel.
  boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

// The entry is created on first registration. replaced is returned only when an existing entry had
// an agent with a different id; the ready and waiter queues are kept either way.
std::optional<AgentConnection> Devices::register_agent(const DeviceKey& key, AgentConnection agent) {
  std::lock_guard hold(lock_);
  auto [it, added] = devices_.try_emplace(key);
  std::optional<AgentConnection> replaced;
  if (!added && it->second.agent.id != agent.id) replaced = it->second.agent;
  it->second.agent = std::move(agent);
  return replaced;
}

std::optional<std::vector<DataPtr>> Devices::agent_ended(const DeviceKey& key, std::uint64_t agent_id) {
  std::lock_guard hold(lock_);
  const auto it = devices_.find(key);
  // Only the agent that is current for the key removes the entry, so a replaced agent's late end
  // returns nullopt and leaves its successor in place.
  if (it == devices_.end() || it->second.agent.id != agent_id) return std::nullopt;
  for (const auto& waiter : it->second.waiters) {
    // Marked before the erase, so wait_ready reports offline without needing the entry.
    waiter->offline = true;
    wake(waiter);
  }
  std::vector<DataPtr> idle(it->second.ready.begin(), it->second.ready.end());
  devices_.erase(it);
  return idle;
}

std::optional<AgentConnection> Devices::agent(const DeviceKey& key) const {
  std::lock_guard hold(lock_);
  const auto it = devices_.find(key);
  if (it == devices_.end()) return std::nullopt;
  return it->second.agent;
}

ReadyOutcome Devices::add_ready(const DeviceKey& key, const DataPtr& data) {
  std::lock_guard hold(lock_);
  const auto it = devices_.find(key);
  if (it == devices_.end()) return ReadyOutcome::not_registered;
  Device& device = it->second;
  // Hand-off goes to the oldest waiter and does not count against the ready limit.
  if (!device.waiters.empty()) {
    const auto waiter = device.waiters.front();
    device.waiters.pop_front();
    waiter->data = data;
    wake(waiter);
    return ReadyOutcome::handed;
  }
  if (device.ready.size() >= MAX_READY_PER_DEVICE) return ReadyOutcome::too_many;
  device.ready.push_back(data);
  return ReadyOutcome::kept;
}

void Devices::remove_ready(const DeviceKey& key, const DataConnection* data) {
  std::lock_guard hold(lock_);
  const auto it = devices_.find(key);
  if (it == devices_.end()) return;
  auto& ready = it->second.ready;
  // Matched by raw pointer; an unknown key or a connection not in the queue is a no-op.
  ready.erase(std::remove_if(ready.begin(), ready.end(), [data](const DataPtr& d) { return d.get() == data; }),
              ready.end());
}

std::size_t Devices::ready_count(const DeviceKey& key) const {
  std::lock_guard hold(lock_);
  const auto it = devices_.find(key);
  return it == devices_.end() ? 0 : it->second.ready.size();
}

DataPtr Devices::take_ready(const DeviceKey& key) {
  std::lock_guard hold(lock_);
  const auto it = devices_.find(key);
  if (it == devices_.end() || it->second.ready.empty()) return nullptr;
  DataPtr data = std::move(it->second.ready.front());
  it->second.ready.pop_front();
  return data;
}

boost::asio::awaitable<WaitResult> Devices::wait_ready(const DeviceKey& key,
                                                       std::chrono::steady_clock::duration limit) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor);
  waiter->timer.expires_after(limit);
  {
    std::lock_guard hold(lock_);
    const auto it = devices_.find(key);
    // An unknown key means no agent is registered, so the result is offline at once.
    if (it == devices_.end()) co_return WaitResult{WaitOutcome::offline, nullptr};
    // One may have become ready while the caller was busy (asking the device
    // host for more): add_ready found no waiter then, so it is in the queue,
    // and only this look finds it.
    if (!it->second.ready.empty()) {
      DataPtr data = std::move(it->second.ready.front());
      it->second.ready.pop_front();
      co_return WaitResult{WaitOutcome::paired, std::move(data)};
    }
    // Queued under the same lock add_ready takes, so any connection made ready after the check
    // above is handed to this waiter.
    it->second.waiters.push_back(waiter);
  }
  boost::system::error_code ignored;
  // The error is ignored: a cancel by wake and the expiry both resume here, and the waiter's
  // fields tell which happened.
  co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  std::lock_guard hold(lock_);
  // A connection handed over just as the time ran out still counts.
  if (waiter->data) co_return WaitResult{WaitOutcome::paired, std::move(waiter->data)};
  if (waiter->offline) co_return WaitResult{WaitOutcome::offline, nullptr};
  // On timeout the waiter removes itself so add_ready cannot hand a connection to it. The entry
  // may already be gone.
  if (const auto now = devices_.find(key); now != devices_.end()) {
    auto& waiters = now->second.waiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  }
  co_return WaitResult{WaitOutcome::timeout, nullptr};
}

}  // namespace zorvane::relay_server
