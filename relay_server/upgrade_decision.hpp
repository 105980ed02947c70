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

#include "relay_server/grants.hpp"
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
  // adb-client with a grant: the digest of its code (accepted, or refused
  // with 410 because it was revoked or ran out), and the grant's id.
  std::optional<TokenDigest> grant;
  std::string grant_id;
  std::string status_text;  // a reason phrase of our own for the status, if any
};

// A client may name a grant's code instead of a token and a port: it reaches
// that grant's device alone. A code that is no live grant is refused as a
// wrong token is (401), except one that was revoked or ran out (410, saying
// which), which no guess can hit.
UpgradeDecision decide_upgrade(std::string_view target, const TokenList& tokens, const PortTable& ports,
                               const Grants* grants = nullptr, std::int64_t now = 0);

}  // namespace zorvane::relay_server
