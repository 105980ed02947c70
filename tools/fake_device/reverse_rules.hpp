#pragma once
// What a device keeps for `adb reverse`: rules that each tie a socket on the
// device (its loopback port or an abstract Unix socket) to a service on the
// host, named exactly as the host wrote it, through the transport connection
// that set the rule. The "reverse:" requests that change them and the bytes a
// device answers with live here too. The listening itself is left to a
// ReverseHost, so none of this does I/O. One thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_device/service.hpp"

namespace zorvane::fake_device {

// The device side of a rule: "tcp:N" (N = 0: any free port) or
// "localabstract:NAME"; nothing for any other text.
struct DeviceSide {
  bool tcp = false;
  std::uint16_t port = 0;
  std::string abstract_name;  // without the leading NUL of the socket address
};
std::optional<DeviceSide> parse_device_side(std::string_view text);

// Whatever listens for one rule; it stops listening when destroyed.
class ReverseListener {
 public:
  virtual ~ReverseListener() = default;
  // The TCP port it listens on (0 for a Unix socket).
  virtual std::uint16_t port() const = 0;
};

struct ReverseRule {
  std::string device_side;  // as listed: a tcp:0 rule shows the port it got
  std::string host_side;    // verbatim; what the device's OPEN names
  std::uint64_t connection = 0;
  std::string label;  // the connection as a list names it ("host-7")
  std::unique_ptr<ReverseListener> listener;
};

// What the rules need from the device around them.
class ReverseHost {
 public:
  virtual ~ReverseHost() = default;
  // Starts listening where `side` says; nothing, with an errno-style text
  // ("Address already in use"), when that cannot be done.
  virtual std::unique_ptr<ReverseListener> listen(const DeviceSide& side, std::string& error) = 0;
  // A rule was set, or an existing one now leads elsewhere or through
  // another connection (a device lets a later request rebind it).
  virtual void rule_set(const ReverseRule& rule, bool rebound) = 0;
  // A rule has ended ("killforward", "killforward-all", "transport
  // closed"); its listener is closed already.
  virtual void rule_ended(const ReverseRule& rule, std::string_view why) = 0;
  // A request from `connection` was answered with FAIL and this message.
  virtual void refused(std::uint64_t connection, std::string_view request, std::string_view message) = 0;
};

// "FAIL" + 4 hex digits of length + message, as a device refuses a request.
std::string fail_answer(std::string_view message);

class ReverseRules {
 public:
  // Carries out "reverse:forward:[norebind:]DEV;HOST", "reverse:killforward:DEV",
  // "reverse:killforward-all" or "reverse:list-forward" (as the host's OPEN
  // names it, NUL or not) for `connection`, and returns what the device
  // writes back before it closes the stream. Nothing for any other service.
  std::optional<std::string> request(std::string_view service, std::uint64_t connection, std::string_view label,
                                     ReverseHost& host);
  // The transport connection has ended: the host's adb server has forgotten
  // its rules, so they end here too.
  void connection_ended(std::uint64_t connection, ReverseHost& host);

  // The rule `listener` listens for; nothing once it has ended.
  const ReverseRule* rule_of(const ReverseListener* listener) const;
  // In the order they were set (the order a device lists them in).
  const std::vector<ReverseRule>& rules() const { return rules_; }

 private:
  std::string forward(std::string_view request, std::string_view rest, std::uint64_t connection,
                      std::string_view label, ReverseHost& host);
  std::vector<ReverseRule> rules_;
};

// A stream that writes `answer` and closes, whatever the host sends.
std::unique_ptr<Service> make_answer_service(std::string answer);

}  // namespace zorvane::fake_device
