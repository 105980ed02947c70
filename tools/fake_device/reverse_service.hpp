#pragma once
// A device's reverses at work: the listeners its rules ask for, on the
// device's own loopback (127.0.0.1 of the network namespace it runs in) or
// as abstract Unix sockets, and the connections they accept, each handed to
// the transport connection that set its rule, which opens a stream toward
// the host for it. Writes an event line for every rule that starts, changes
// or ends and every request it refuses. Lives on the device's loop.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_device/reverse_rules.hpp"
#include "fake_device/tcp_service.hpp"

namespace zorvane::fake_device {

struct DeviceState;

class DeviceReverses final : public ReverseHost {
 public:
  explicit DeviceReverses(DeviceState& device) : device_(device) {}
  DeviceReverses(const DeviceReverses&) = delete;
  DeviceReverses& operator=(const DeviceReverses&) = delete;

  // A "reverse:" service from the host on `connection`: the answer to write
  // back, or nothing when this is no reverse service a device offers.
  std::optional<std::string> request(std::string_view service, std::uint64_t connection, std::string_view label);
  void connection_ended(std::uint64_t connection);

  // Someone connected to `listener`: handed to its rule's connection, or
  // closed when the rule has ended meanwhile.
  void accepted(const ReverseListener* listener, StreamSocket socket);

  std::unique_ptr<ReverseListener> listen(const DeviceSide& side, std::string& error) override;
  void rule_set(const ReverseRule& rule, bool rebound) override;
  void rule_ended(const ReverseRule& rule, std::string_view why) override;
  void refused(std::uint64_t connection, std::string_view request, std::string_view message) override;

 private:
  nlohmann::json event(const char* name, std::uint64_t connection) const;
  nlohmann::json event(const char* name, const ReverseRule& rule) const;

  DeviceState& device_;
  ReverseRules rules_;
};

}  // namespace zorvane::fake_device
