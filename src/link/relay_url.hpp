#pragma once
// Splitting a relay URL into what connecting needs. No I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

struct RelayAddress {
  std::string host;       // a name or an IP literal, IPv6 without brackets
  bool host_is_ip = false;
  std::uint16_t port = 443;
  std::string authority;  // for the Host header: host, brackets kept, ":port" unless 443
  std::string target;     // path and query, always starting with "/"
};

struct RelayUrlResult {
  std::optional<RelayAddress> address;
  std::string error;  // "URL error: " and a reason that never repeats the URL
};

// Accepts wss://host[:port][/path][?query] only; the scheme is matched without
// regard to case. User information, fragments and characters that a request
// line cannot carry are refused.
RelayUrlResult parse_relay_url(std::string_view url);

}  // namespace zorvane
