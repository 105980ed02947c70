#pragma once
// Which remote port each device of each token has. A device is named by the
// digest of the token it registered with and its device id, so two owners
// whose emulators are both emulator-5554 get two ports. No I/O here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "token_list.hpp"

namespace zorvane::product {

struct DeviceKey {
  TokenDigest token;
  std::string device_id;
  auto operator<=>(const DeviceKey&) const = default;
};

struct PortEntry {
  DeviceKey key;
  std::uint16_t port = 0;
};

class PortTable {
 public:
  // The device's port, given out now (the lowest free one of the range) when
  // it had none; `added` says which. Nothing when the range is used up.
  std::optional<std::uint16_t> assign(const DeviceKey& key, bool& added);
  std::optional<std::uint16_t> port_of(const DeviceKey& key) const;
  // Who owns `port`, if anyone.
  const DeviceKey* owner(std::uint16_t port) const;

  std::vector<PortEntry> entries() const;  // in port order
  // False (and nothing changed) when the entry's port is outside the range or
  // its port or key is taken already.
  bool insert(const PortEntry& entry);

 private:
  std::map<DeviceKey, std::uint16_t> ports_;
  std::map<std::uint16_t, DeviceKey> owners_;
};

}  // namespace zorvane::product
