/*
 * Keeps two sorted maps in step, device key to port and port to device key, so that each key holds
 * at most one port of the remote range and each port at most one key; assign and insert are the
 * only writers, and each adds to both maps or to neither.
 */
#include "port_table.hpp"

#include "relay_limits.hpp"

namespace zorvane::product {

std::optional<std::uint16_t> PortTable::assign(const DeviceKey& key, bool& added) {
  // Cleared first so that the early returns report no new port.
  added = false;
  if (const auto known = port_of(key)) return known;
  // Lowest free: the owners map is sorted, so walk it alongside the range.
  std::uint32_t candidate = FIRST_REMOTE_PORT;
  // Owned ports come in ascending order, so while each matches the candidate the next number is
  // tried and the first gap ends the walk; with 22000, 22001 and 22003 owned, the candidate stops
  // at 22002.
  for (auto it = owners_.lower_bound(FIRST_REMOTE_PORT); it != owners_.end() && it->first == candidate; ++it)
    ++candidate;
  // Every port of the range is taken: the walk has reached 30000.
  if (candidate > LAST_REMOTE_PORT) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(candidate);
  ports_.emplace(key, port);
  owners_.emplace(port, key);
  added = true;
  return port;
}

std::optional<std::uint16_t> PortTable::port_of(const DeviceKey& key) const {
  const auto it = ports_.find(key);
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

const DeviceKey* PortTable::owner(std::uint16_t port) const {
  const auto it = owners_.find(port);
  return it == owners_.end() ? nullptr : &it->second;
}

std::vector<PortEntry> PortTable::entries() const {
  std::vector<PortEntry> list;
  // The map is keyed by port, so the list comes out in port order.
  for (const auto& [port, key] : owners_) list.push_back({key, port});
  return list;
}

bool PortTable::insert(const PortEntry& entry) {
  if (entry.port < FIRST_REMOTE_PORT || entry.port > LAST_REMOTE_PORT) return false;
  if (owners_.count(entry.port) || ports_.count(entry.key)) return false;
  ports_.emplace(entry.key, entry.port);
  owners_.emplace(entry.port, entry.key);
  return true;
}

}  // namespace zorvane::product
