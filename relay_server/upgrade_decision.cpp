/*
 * Decides from a request target whether a connection may upgrade, and as which role with which
 * device key and port, or with which status and reason it is refused. An agent or data connection
 * proves a listed token and names its device. A client with a grant is judged by the grant and the
 * port table alone. A client with a port must hold the token that owns that port.
 */
#include "relay_server/upgrade_decision.hpp"

#include <charconv>

#include "relay_kit/query.hpp"
#include "wire/grant_messages.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane::relay_server {
namespace {

// Refuses empty text, signs, trailing characters and values above 65535, so "8080x" and "70000"
// give no port.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::agent: return wire::ROLE_AGENT;
    case Role::data: return wire::ROLE_DATA;
    case Role::client: return wire::ROLE_CLIENT;
  }
  // Reached only for a value outside the three named roles.
  return "?";
}

UpgradeDecision decide_upgrade(std::string_view target, const TokenList& tokens, const PortTable& ports,
                               const Grants* grants, std::int64_t now) {
  UpgradeDecision d;
  auto query = kit::parse_query(target);
  d.role_text = query["role"];
  const auto token = query.find("token");
  // The short hash is recorded before any check, so a refused decision still carries it.
  if (token != query.end()) d.token_hash = short_hash(token->second);
  const auto refuse = [&d](unsigned status, const char* reason) {
    d.status = status;
    d.reason = reason;
    return d;
  };

  if (kit::target_path(target) != "/") return refuse(404, "no such path");
  std::optional<std::uint16_t> port;
  if (d.role_text == wire::ROLE_AGENT || d.role_text == wire::ROLE_DATA) {
    d.role = d.role_text == wire::ROLE_AGENT ? Role::agent : Role::data;
    if (query["deviceId"].empty()) return refuse(400, "no deviceId");
  } else if (d.role_text == wire::ROLE_CLIENT && query.count("grant") != 0) {
    d.role = Role::client;
    // A grant stands in for a token, so combining it with a token or a port is refused.
    if (token != query.end() || query.count("port") != 0) return refuse(400, "a grant with a token or a port");
    const TokenDigest code = token_digest(query["grant"]);
    d.grant_id = short_hash(code);
    const auto grant = grants ? grants->find(code, now) : std::nullopt;
    if (!grant) return refuse(401, "grant not listed");
    d.grant = code;
    // A known grant that is no longer live gets 410 rather than 401, and its status text tells
    // revoked from expired.
    if (grant->state != GrantState::live) {
      const bool revoked = grant->state == GrantState::revoked;
      d.status_text = revoked ? wire::GRANT_REVOKED_REASON : wire::GRANT_EXPIRED_REASON;
      return refuse(410, revoked ? "grant revoked" : "grant expired");
    }
    const auto port_of = ports.port_of(grant->key);
    // Its port was released: the device has not come for port-idle-days.
    if (!port_of) return refuse(410, "grant's device is gone");
    d.key = grant->key;
    d.port = *port_of;
    // The peer never offered this token, so the decision returns here, skipping the token check
    // below.
    d.token_hash = short_hash(grant->key.token);
    return d;
  } else if (d.role_text == wire::ROLE_CLIENT) {
    d.role = Role::client;
    port = parse_port(query["port"]);
    if (!port) return refuse(400, "no port");
    d.port = *port;
  } else {
    return refuse(400, "unknown role");
  }

  const auto digest = token == query.end() ? std::nullopt : tokens.find(token->second);
  if (!digest) return refuse(401, "token not listed");
  if (d.role == Role::client) {
    const DeviceKey* owner = ports.owner(*port);
    // Compared as digests of listed tokens: both sides are ours, not the peer's.
    if (owner == nullptr || owner->token != *digest) return refuse(401, "port not of this token");
    d.key = *owner;
  } else {
    // Agent and data keys come from the listed digest and the peer's own deviceId, with no check
    // against the port table.
    d.key = DeviceKey{*digest, query["deviceId"]};
  }
  return d;
}

}  // namespace zorvane::relay_server
