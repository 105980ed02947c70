#pragma once
// The reverses that remote users set on one shared device, as the device
// host keeps them. The device host's adb server only ever gets a reverse
// whose host side is one of our own listeners, an abstract Unix socket named
// here; the book remembers for each whose it is and what its user wrote as
// the host side, so that a listing shows them their rules as they wrote them,
// and a connection to the listener goes to that user alone.
//
// Pure: no I/O. Shared by the carries of one device, on one loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

// Every listener name starts with this, then a random part chosen per run of
// the device host: rules whose host side starts with it and is not of this
// run were left behind by an earlier one.
inline constexpr std::string_view REVERSE_LISTENER_PREFIX = "zorvane-reverse-";

struct ReverseRule {
  std::uint64_t id = 0;
  std::string device_side;  // as the device names it; a tcp:0 becomes the port it chose
  std::string host_side;    // as the remote user wrote it
  std::string client;       // whose: the client id of the endpoint that set it
  std::string listener;     // the abstract socket's name (no "localabstract:")
  bool confirmed = false;   // the device said OKAY
  bool operator==(const ReverseRule&) const = default;
};

class ReverseBook {
 public:
  // `run_part`: random, this run's, in the listener names.
  explicit ReverseBook(std::string run_part);

  // The rule `client` may set on `device_side`: an entry that waits for the
  // device's answer, and the request that goes to the adb server. Nothing
  // when someone else holds the device side (whatever `norebind` says).
  struct Planned {
    std::uint64_t id = 0;
    std::string request;
  };
  std::optional<Planned> plan_forward(std::string_view client, std::string_view device_side,
                                      std::string_view host_side, bool norebind);
  // The device's answer to a planned rule; `chosen_port` is what a tcp:0 got.
  void forward_done(std::uint64_t id, bool okay, std::optional<std::uint16_t> chosen_port = {});

  // Whether `client` holds a confirmed rule on `device_side`.
  bool holds(std::string_view client, std::string_view device_side) const;
  // The device sides of `client`'s confirmed rules.
  std::vector<std::string> device_sides_of(std::string_view client) const;
  // The rule on `device_side` is gone (killed, or found gone).
  void forget(std::string_view device_side);
  // Every rule of `client` is gone (its run ended).
  void forget_client(std::string_view client);

  // A device's list-forward text ("LABEL DEVSIDE HOSTSIDE" lines) as `client`
  // may see it: its own rules only, their host sides as it wrote them.
  std::string listing_for(std::string_view client, std::string_view listing) const;

  // The rule whose listener is `name` (pending ones too: the device may
  // connect before its answer reaches us).
  const ReverseRule* by_listener(std::string_view name) const;
  const std::vector<ReverseRule>& rules() const { return rules_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;  // REVERSE_LISTENER_PREFIX + run part + "-"
  std::vector<ReverseRule> rules_;
  std::uint64_t next_id_ = 1;
};

// The host side of a rule in the device host's server, for listener `name`.
std::string listener_host_side(std::string_view name);

// Whether `host_side` (from a list-forward line) names one of our listeners,
// of any run.
bool is_ours(std::string_view host_side);

// A device side the remote user may ask for: tcp:PORT or localabstract:NAME.
bool is_device_side(std::string_view side);

// The fields of one list-forward line, without its newline.
struct ListedReverse {
  std::string_view label, device_side, host_side;
};
std::optional<ListedReverse> parse_listed_reverse(std::string_view line);

}  // namespace zorvane
