#pragma once
// The relay both modes use, as the user sets it on the page: an address
// ("wss://HOST:PORT") and, for a relay whose certificate no system root
// vouches for, the pin of its key. Without a setting the build's RELAY_BASE
// is used. Pure text work here; relay_setting_file keeps it on disk.

#include <optional>
#include <string>
#include <string_view>

#include "link/relay_trust.hpp"

namespace zorvane {

// `text` as the one form both modes use, "wss://HOST:PORT" (IPv6 in
// brackets; the port written even when it is 443), or why not, as the text
// after "错误：". A single trailing "/" is allowed; any other path, a query,
// a fragment or user information is not.
struct RelayAddressCheck {
  std::string address;
  std::string error;
};
RelayAddressCheck check_relay_address(std::string_view text);

// What a set-relay request asks for. The body is {"invite": "..."} or
// {"address": "wss://HOST[:PORT]", "pin": "sha256:..."}; an empty or missing
// pin means none. An invite gives the address, the pin (none when it has
// none) and a token for the token cell; a body holding both forms is read as
// the invite.
struct SetRelayRequest {
  RelayTarget target;
  std::optional<std::string> token;  // from an invite
  std::string error;                 // set: nothing else is; the text after "错误："
};
SetRelayRequest parse_set_relay_body(std::string_view body);

// An invite given to client mode: the relay and pin it names, and either a
// grant's code or a token.
struct ClientInvite {
  RelayTarget relay;
  std::string token;
  std::string grant;
  std::string error;  // set: nothing else is; the text after "错误："
};
ClientInvite read_client_invite(std::string_view text);

// The settings file's text, and back. Reading checks the address and pin as
// a request would; a file that does not pass gives nothing and why.
std::string relay_setting_text(const RelayTarget& target);
struct RelaySettingRead {
  std::optional<RelayTarget> target;
  std::string error;
};
RelaySettingRead read_relay_setting_text(std::string_view text);

}  // namespace zorvane
