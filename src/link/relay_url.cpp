/*
 * Checks a relay URL and splits it into host, port, Host-header authority and request target, all
 * without I/O. The scheme is checked first, then the authority, then the rest. The authority runs
 * up to the first '/', '?' or '#', and its host and port are read by wire::read_host_port with 443
 * as the default. Each refusal carries a fixed reason and never the URL itself.
 */
#include "link/relay_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "wire/authority.hpp"

namespace zorvane {

namespace {

RelayUrlResult refuse(std::string_view reason) { return {std::nullopt, "URL error: " + std::string(reason)}; }

// inet_pton returns 1 only for a complete literal of that family; the address buffer is only
// scratch space.
bool is_ip_literal(const std::string& host, int family) {
  unsigned char address[16];
  return inet_pton(family, host.c_str(), address) == 1;
}

// A request line carries visible ASCII only; anything else has to arrive
// percent-encoded already.
bool is_target_char(char c) { return c > ' ' && c < 0x7F; }

// Every listed error gets its own text; none, or any value outside the enum, falls through to the
// generic reason.
const char* host_port_reason(wire::HostPortError error) {
  switch (error) {
    case wire::HostPortError::no_host: return "no host";
    case wire::HostPortError::bad_name: return "invalid character in the host name";
    case wire::HostPortError::unterminated_ipv6: return "unterminated IPv6 address";
    case wire::HostPortError::bad_ipv6: return "invalid IPv6 address";
    case wire::HostPortError::text_after_ipv6: return "unexpected text after the IPv6 address";
    case wire::HostPortError::bad_port: return "invalid port";
    case wire::HostPortError::none: break;
  }
  return "invalid host";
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

  // Any '@' in the authority is refused, so user information never reaches the host parser.
  if (authority.find('@') != std::string_view::npos) return refuse("user information is not allowed");

  const wire::HostPortResult place = wire::read_host_port(authority, 443);
  if (!place.host_port) return refuse(host_port_reason(place.error));
  RelayAddress address;
  address.host = place.host_port->host;
  // A bracketed host counts as an IP; an unbracketed one counts only when it parses as IPv4, so
  // localhost stays a name.
  address.host_is_ip = place.host_port->bracketed || is_ip_literal(address.host, AF_INET);
  address.port = place.host_port->port;

  // The authority ended at any '#', so a fragment can only be in the target.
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
