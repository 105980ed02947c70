/*
 * Maps devices to remote ports with three maps kept in step: key to slot, port to key, and token
 * to how many ports it holds. insert and erase are the only places that change all three maps, and
 * every assignment or release goes through them. Because owners_ is ordered by port, the lowest
 * free port can be found in one walk, and entries come out in port order.
 */
#include "relay_server/port_table.hpp"

#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

Assigned PortTable::assign(const DeviceKey& key, std::int64_t now, std::size_t per_token) {
  // A known device keeps its port and has its time refreshed, even when its token is over the cap
  // by now.
  if (const auto known = ports_.find(key); known != ports_.end()) {
    known->second.last_seen = now;
    return {AssignOutcome::known, known->second.port};
  }
  // The cap applies only when a new port would be given out.
  if (ports_of_token(key.token) >= per_token) return {AssignOutcome::token_full, 0};
  // Lowest free: the owners map is sorted, so walk it alongside the range.
  std::uint32_t candidate = FIRST_REMOTE_PORT;
  // With owners 22000, 22001 and 22003, the walk stops at candidate 22002. Using uint32 lets the
  // candidate reach 30000 without wrapping.
  for (auto it = owners_.lower_bound(FIRST_REMOTE_PORT); it != owners_.end() && it->first == candidate; ++it)
    ++candidate;
  if (candidate > LAST_REMOTE_PORT) return {AssignOutcome::range_full, 0};
  const auto port = static_cast<std::uint16_t>(candidate);
  insert({key, port, now});
  return {AssignOutcome::added, port};
}

// Calls the timed version with a time of 0 and no cap. range_full becomes nullopt.
std::optional<std::uint16_t> PortTable::assign(const DeviceKey& key, bool& added) {
  const Assigned result = assign(key, 0);
  added = result.outcome == AssignOutcome::added;
  if (result.outcome == AssignOutcome::known || added) return result.port;
  return std::nullopt;
}

std::optional<std::uint16_t> PortTable::port_of(const DeviceKey& key) const {
  const auto it = ports_.find(key);
  if (it == ports_.end()) return std::nullopt;
  return it->second.port;
}

const DeviceKey* PortTable::owner(std::uint16_t port) const {
  const auto it = owners_.find(port);
  return it == owners_.end() ? nullptr : &it->second;
}

std::size_t PortTable::ports_of_token(const TokenDigest& token) const {
  const auto it = per_token_.find(token);
  return it == per_token_.end() ? 0 : it->second;
}

void PortTable::touch(const DeviceKey& key, std::int64_t now) {
  if (const auto it = ports_.find(key); it != ports_.end()) it->second.last_seen = now;
}

std::vector<PortEntry> PortTable::release_unseen(std::int64_t cutoff,
                                                 const std::function<bool(const DeviceKey&)>& keep) {
  std::vector<PortEntry> released;
  // Entries are collected first and erased afterwards, because erasing from ports_ inside this
  // loop would invalidate its iterator.
  for (const auto& [key, slot] : ports_)
    if (slot.last_seen < cutoff && !keep(key)) released.push_back({key, slot.port, slot.last_seen});
  for (const PortEntry& entry : released) erase(entry.key);
  return released;
}

std::vector<PortEntry> PortTable::entries() const {
  std::vector<PortEntry> list;
  // at() finds every key as long as the three maps stay in step.
  for (const auto& [port, key] : owners_) list.push_back({key, port, ports_.at(key).last_seen});
  return list;
}

bool PortTable::insert(const PortEntry& entry) {
  if (entry.port < FIRST_REMOTE_PORT || entry.port > LAST_REMOTE_PORT) return false;
  if (owners_.count(entry.port) || ports_.count(entry.key)) return false;
  ports_.emplace(entry.key, Slot{entry.port, entry.last_seen});
  owners_.emplace(entry.port, entry.key);
  ++per_token_[entry.key.token];
  return true;
}

void PortTable::erase(const DeviceKey& key) {
  const auto it = ports_.find(key);
  if (it == ports_.end()) return;
  owners_.erase(it->second.port);
  // A token's count is removed when it reaches zero, so per_token_ lists only tokens that still
  // hold ports.
  if (--per_token_[key.token] == 0) per_token_.erase(key.token);
  ports_.erase(it);
}

}  // namespace zorvane::relay_server
