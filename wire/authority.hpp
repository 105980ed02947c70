#pragma once
// A URI's authority, HOST[:PORT] or [IPv6][:PORT], as invites and relay
// addresses write it. Pure text work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::wire {

// `host` as it stands in a URI's authority: an IPv6 literal in brackets.
std::string uri_host(std::string_view host);

// Reads an authority: a host of letters, digits, '-', '.' and '_' or an IPv6
// literal, and a port from 1 to 65535 (`default_port` when none is written).
struct HostPort {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  bool bracketed = false;  // written as [IPv6]
};
enum class HostPortError { none, no_host, bad_name, unterminated_ipv6, bad_ipv6, text_after_ipv6, bad_port };
struct HostPortResult {
  std::optional<HostPort> host_port;
  HostPortError error = HostPortError::none;
};
HostPortResult read_host_port(std::string_view authority, std::uint16_t default_port);

}  // namespace zorvane::wire
