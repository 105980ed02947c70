#pragma once
// Which remote port each device of each token has, and when the device last
// registered. A device is named by the digest of the token it registered with
// and its device id, so two owners whose emulators are both emulator-5554 get
// two ports. No I/O here; times are seconds since the epoch, given by the
// caller.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay_server/token_list.hpp"

namespace zorvane::relay_server {

struct DeviceKey {
  TokenDigest token;
  std::string device_id;
  auto operator<=>(const DeviceKey&) const = default;
};

struct PortEntry {
  DeviceKey key;
  std::uint16_t port = 0;
  std::int64_t last_seen = 0;  // when the device last registered
};

enum class AssignOutcome { known, added, range_full, token_full };
struct Assigned {
  AssignOutcome outcome = AssignOutcome::range_full;
  std::uint16_t port = 0;  // with known and added
};

class PortTable {
 public:
  // The device's port, given out now (the lowest free one of the range) when
  // it had none and its token holds fewer than `per_token` ports. Either way
  // the device counts as seen at `now`.
  Assigned assign(const DeviceKey& key, std::int64_t now,
                  std::size_t per_token = std::numeric_limits<std::size_t>::max());
  // The same, without times or a cap; `added` says whether the port is new.
  std::optional<std::uint16_t> assign(const DeviceKey& key, bool& added);
  std::optional<std::uint16_t> port_of(const DeviceKey& key) const;
  // Who owns `port`, if anyone.
  const DeviceKey* owner(std::uint16_t port) const;
  std::size_t ports_of_token(const TokenDigest& token) const;
  // The device was seen at `now` (its registration ended, say).
  void touch(const DeviceKey& key, std::int64_t now);

  // Releases every port whose device was last seen before `cutoff`, except
  // those `keep` says to keep (devices registered right now). Returns them.
  std::vector<PortEntry> release_unseen(std::int64_t cutoff, const std::function<bool(const DeviceKey&)>& keep);

  std::vector<PortEntry> entries() const;  // in port order
  // False (and nothing changed) when the entry's port is outside the range or
  // its port or key is taken already.
  bool insert(const PortEntry& entry);

 private:
  struct Slot {
    std::uint16_t port = 0;
    std::int64_t last_seen = 0;
  };
  void erase(const DeviceKey& key);

  std::map<DeviceKey, Slot> ports_;
  std::map<std::uint16_t, DeviceKey> owners_;
  std::map<TokenDigest, std::size_t> per_token_;
};

}  // namespace zorvane::relay_server
