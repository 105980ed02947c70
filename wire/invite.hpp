#pragma once
// The invite: one line that tells an application where a relay is, which key
// it must present and which token to use, so that a user pastes it instead
// of typing three values:
//
//   zorvane://HOST:PORT?pin=sha256:HEX&token=TOKEN
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets. Values are
// percent-encoded where a URI's query needs it (a pin and a base64url token
// need none). A member without a value is left out. A reader decodes percent
// escapes and skips members it does not know, so that later members can be
// added without breaking older readers.
//
// An invite holds a token: it is a secret. Nothing that builds or reads one
// logs it or keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/authority.hpp"

namespace zorvane::wire {

inline constexpr std::string_view INVITE_SCHEME = "zorvane";
inline constexpr std::string_view PIN_PREFIX = "sha256:";

struct Invite {
  std::string host;  // a name or an IP literal, IPv6 without brackets
  std::uint16_t port = 443;
  std::string pin{};  // PIN_PREFIX and 64 lower-case hex digits, or empty
  std::string token{};
  // A grant's code instead of a token: zorvane://HOST:PORT?pin=...&grant=CODE
  // reaches the one device the grant was made for.
  std::string grant{};
};

// The invite's text. `invite` is taken as valid (a host, a pin as
// normalized_pin gives it, or none).
std::string write_invite(const Invite& invite);

enum class InviteError {
  none,
  not_an_invite,   // not zorvane://
  no_host,
  bad_host,        // characters a host name cannot hold, or a broken IPv6 address
  bad_port,        // not a number from 1 to 65535
  bad_path,        // anything between the authority and the query but "/"
  bad_escape,      // a '%' not followed by two hex digits
  bad_pin,
  no_token,        // neither a token nor a grant
};

struct InviteResult {
  std::optional<Invite> invite;  // nothing with an error
  InviteError error = InviteError::none;
};

// Reads one invite; blanks around it (a pasted line's end) are ignored. The
// port is 443 when the invite names none; a later member of the same name
// wins over an earlier one.
InviteResult read_invite(std::string_view text);

// The pin in its one written form (lower-case hex) when `text` is PIN_PREFIX
// followed by 64 hex digits of either case; nothing otherwise.
std::optional<std::string> normalized_pin(std::string_view text);

}  // namespace zorvane::wire
