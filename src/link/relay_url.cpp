#include "link/relay_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace zorvane {

namespace {

RelayUrlResult refuse(std::string_view reason) { return {std::nullopt, "URL error: " + std::string(reason)}; }

bool is_ip_literal(const std::string& host, int family) {
  unsigned char address[16];
  return inet_pton(family, host.c_str(), address) == 1;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// A request line carries visible ASCII only; anything else has to arrive
// percent-encoded already.
bool is_target_char(char c) { return c > ' ' && c < 0x7F; }

std::optional<std::uint16_t> parse_port(std::string_view digits) {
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

RelayUrlResult parse_relay_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return refuse("no scheme; the address must start with wss://");
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "wss") return refuse("unsupported scheme; only wss:// is allowed");

  const std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = rest.substr(authority_end);

  if (authority.find('@') != std::string_view::npos) return refuse("user information is not allowed");

  RelayAddress address;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unterminated IPv6 address");
    address.host = std::string(authority.substr(1, close - 1));
    if (!is_ip_literal(address.host, AF_INET6)) return refuse("invalid IPv6 address");
    address.host_is_ip = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("unexpected text after the IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (address.host.empty()) return refuse("no host");
    if (!std::all_of(address.host.begin(), address.host.end(), is_name_char))
      return refuse("invalid character in the host name");
    address.host_is_ip = is_ip_literal(address.host, AF_INET);
  }
  if (address.host.empty()) return refuse("no host");

  if (has_port) {
    const auto port = parse_port(port_text);
    if (!port) return refuse("invalid port");
    address.port = *port;
  }

  if (target.find('#') != std::string_view::npos) return refuse("fragments are not allowed");
  if (!std::all_of(target.begin(), target.end(), is_target_char))
    return refuse("the path or query holds a character that must be percent-encoded");
  // Built with push_back and +=: g++ 12 at -O2 and above warns falsely
  // (-Wrestrict, from inside <string>) when a literal is assigned to or
  // concatenated with these strings once everything is inlined.
  if (target.empty() || target.front() != '/') address.target.push_back('/');
  address.target += target;

  const bool bracketed = address.host_is_ip && address.host.find(':') != std::string::npos;
  if (bracketed) address.authority.push_back('[');
  address.authority += address.host;
  if (bracketed) address.authority += ']';
  if (address.port != 443) {
    address.authority += ':';
    address.authority += std::to_string(address.port);
  }
  return {std::move(address), {}};
}

}  // namespace zorvane
