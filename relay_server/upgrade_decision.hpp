#pragma once
// Whether an upgrade request is let in, and as what. No I/O here.
//
// A client reaches a port only with the token the device registered with, and
// is refused with the same status whether the port belongs to another token
// or to nobody: a token holder learns nothing of other owners' ports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_server/port_table.hpp"
#include "relay_server/token_list.hpp"

namespace zorvane::relay_server {

enum class Role { agent, data, client };
std::string_view role_name(Role role);  // as the URL names it

struct UpgradeDecision {
  unsigned status = 0;  // 0: accepted; otherwise the HTTP status it is refused with
  std::string reason;   // for the log, when refused
  Role role = Role::agent;
  std::string role_text;         // as the request named it, for the log
  std::optional<DeviceKey> key;  // the device, when accepted
  std::uint16_t port = 0;        // adb-client: the port asked for
  std::string token_hash;        // short hash of the token given, if any
};

UpgradeDecision decide_upgrade(std::string_view target, const TokenList& tokens, const PortTable& ports);

}  // namespace zorvane::relay_server
