/*
 * Splits a URI authority into host and port, checking names by character and IPv6 literals with
 * inet_pton. uri_host puts brackets back around a host when it is written into a URI.
 */
#include "wire/authority.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace zorvane::wire {
namespace {

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  // More than five digits is refused before accumulating, so the value cannot overflow. "00080"
  // still reads as 80, while 0 and anything above 65535 are refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string uri_host(std::string_view host) {
  // Any colon marks an IPv6 literal: "::1" becomes "[::1]", while a name or an IPv4 address is
  // returned as it is.
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string bracketed = "[";
  bracketed += host;
  bracketed += ']';
  return bracketed;
}

HostPortResult read_host_port(std::string_view authority, std::uint16_t default_port) {
  HostPort result{.host = {}, .port = default_port, .bracketed = false};
  const auto fail = [](HostPortError error) { return HostPortResult{std::nullopt, error}; };
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(HostPortError::unterminated_ipv6);
    result.host = std::string(authority.substr(1, close - 1));
    result.bracketed = true;
    unsigned char address[16];
    // The text between the brackets must parse as IPv6, so "[::1]:8080" gives host "::1" and port
    // 8080, while "[example]" is bad_ipv6.
    if (inet_pton(AF_INET6, result.host.c_str(), address) != 1) return fail(HostPortError::bad_ipv6);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(HostPortError::text_after_ipv6);
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Without brackets, the first colon starts the port. So "fe80::1" reads host "fe80" with port
    // text ":1" and fails as bad_port, and "::1" fails as no_host.
    const auto colon = authority.find(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (result.host.empty()) return fail(HostPortError::no_host);
    if (!std::all_of(result.host.begin(), result.host.end(), is_name_char)) return fail(HostPortError::bad_name);
  }
  if (has_port) {
    const auto port = port_number(port_text);
    if (!port) return fail(HostPortError::bad_port);
    result.port = *port;
  }
  return {std::move(result), HostPortError::none};
}

}  // namespace zorvane::wire
