/*
 * Turns the values of ADB_SERVER_SOCKET and ANDROID_ADB_SERVER_PORT into an AdbServerAddress. A
 * non-empty socket variable is read alone, as a TCP host and port or a Unix socket path or
 * abstract name; otherwise the port variable may replace the default port. A value that cannot be
 * read gives the default address with error set, through unusable.
 */
#include "adb/adb_server_address.hpp"

#include <charconv>
#include <cstdlib>

namespace zorvane {
namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a whole decimal text in 1..65535 passes, and a failure leaves `port` as it was: "5037"
  // passes, while "5037x", "0", "70000" and "" fail.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

AdbServerAddress unusable(std::string what) {
  AdbServerAddress address;
  address.error = std::move(what);
  return address;
}

AdbServerAddress from_socket_variable(std::string_view value) {
  AdbServerAddress address;
  if (value.starts_with("tcp:")) {
    std::string_view rest = value.substr(4);
    // rfind lets an IPv6 host keep its own colons: "tcp:[::1]:5037" gives host "::1" and port
    // 5037, while "tcp:5037" keeps the default host.
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view host = rest.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (host.empty()) return unusable("ADB_SERVER_SOCKET has an empty host");
      address.host = std::string(host);
      rest = rest.substr(colon + 1);
    }
    if (!parse_port(rest, address.port)) return unusable("ADB_SERVER_SOCKET has no valid port");
    return address;
  }
  const auto unix_socket = [&address](AdbServerAddress::Kind kind, std::string_view name) {
    address.kind = kind;
    address.path = std::string(name);
    return address;
  };
  // The size check refuses a prefix with no name after it, so "localabstract:" alone is unusable.
  if (value.starts_with("localfilesystem:") && value.size() > 16)
    return unix_socket(AdbServerAddress::Kind::unix_path, value.substr(16));
  if (value.starts_with("localabstract:") && value.size() > 14)
    return unix_socket(AdbServerAddress::Kind::unix_abstract, value.substr(14));
  return unusable("ADB_SERVER_SOCKET is not tcp:, localfilesystem: or localabstract:");
}

}  // namespace

AdbServerAddress adb_server_address(const char* server_socket, const char* server_port) {
  if (server_socket != nullptr && *server_socket != '\0') return from_socket_variable(server_socket);
  AdbServerAddress address;
  if (server_port != nullptr && *server_port != '\0' && !parse_port(server_port, address.port))
    return unusable("ANDROID_ADB_SERVER_PORT is not a port");
  return address;
}

AdbServerAddress adb_server_address_from_environment() {
  return adb_server_address(std::getenv("ADB_SERVER_SOCKET"), std::getenv("ANDROID_ADB_SERVER_PORT"));
}

}  // namespace zorvane
