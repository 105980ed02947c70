#include "wire/invite.hpp"

#include <algorithm>
#include <cctype>

namespace zorvane::wire {
namespace {

// The members an invite carries, in the order they are written. A new member
// that is text needs a field in Invite and a line here.
struct Member {
  std::string_view name;
  // A pointer to one std::string member of Invite, applied with .* to read or assign that field of
  // a given invite.
  std::string Invite::*field;
};
constexpr Member MEMBERS[] = {
    {"pin", &Invite::pin},
    {"token", &Invite::token},
    {"grant", &Invite::grant},
};

constexpr char HEX[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }

// What a query value may hold as it is: unreserved characters and the
// delimiters a query allows, except those that split members ('&', '=') and
// '+', which form decoders would read as a space.
bool stays_in_value(unsigned char c) {
  // "a b&c" is written as "a%20b%26c", while "a:b/c" stays as it is.
  return is_unreserved(c) || std::string_view(":@/?!$'()*,;").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_in_value(c)) {
      out += ch;
    } else {
      out += '%';
      // The byte's high and low nibbles become upper-case hex, so a space (0x20) becomes "%20".
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: "%4" at the end is refused and "%41" decodes to "A". A '+'
    // is kept as '+', not read as a space.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // Text made only of blanks gives an empty view, which read_invite then refuses as not_an_invite.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

InviteResult refuse(InviteError error) { return {std::nullopt, error}; }

}  // namespace


std::string write_invite(const Invite& invite) {
  std::string text(INVITE_SCHEME);
  text += "://";
  text += uri_host(invite.host);
  text += ':';
  text += std::to_string(invite.port);
  char separator = '?';
  // The first written member gets '?' and the others '&'. With only a token the line ends in
  // "?token=...", and with no members it has no query at all.
  for (const Member& member : MEMBERS) {
    const std::string& value = invite.*member.field;
    if (value.empty()) continue;
    text += separator;
    text += member.name;
    text += '=';
    text += encode_value(value);
    separator = '&';
  }
  return text;
}

InviteResult read_invite(std::string_view text) {
  text = trimmed(text);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return refuse(InviteError::not_an_invite);
  std::string scheme(text.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != INVITE_SCHEME) return refuse(InviteError::not_an_invite);

  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));  // a fragment is not the invite's
  // The authority ends at the first '/' or '?', or at the end of the text when neither follows.
  const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());
  HostPortResult authority = read_host_port(rest.substr(0, authority_end), 443);
  if (!authority.host_port) {
    if (authority.error == HostPortError::no_host) return refuse(InviteError::no_host);
    // Every other authority error (a bad name, an unterminated or broken IPv6 literal, text after
    // ']') is reported as bad_host.
    return refuse(authority.error == HostPortError::bad_port ? InviteError::bad_port : InviteError::bad_host);
  }
  Invite invite{.host = std::move(authority.host_port->host), .port = authority.host_port->port};
  rest = rest.substr(authority_end);
  const auto query_start = std::min(rest.find('?'), rest.size());
  if (const std::string_view path = rest.substr(0, query_start); !path.empty() && path != "/")
    return refuse(InviteError::bad_path);
  std::string_view query = query_start < rest.size() ? rest.substr(query_start + 1) : std::string_view{};

  while (!query.empty()) {
    const auto end = std::min(query.find('&'), query.size());
    const std::string_view piece = query.substr(0, end);
    query = end < query.size() ? query.substr(end + 1) : std::string_view{};
    // Empty pieces from "&&" or a trailing '&' are skipped. A piece without '=' sets its member to
    // an empty value.
    if (piece.empty()) continue;
    const auto equals = std::min(piece.find('='), piece.size());
    const auto name = decode(piece.substr(0, equals));
    const auto value = decode(equals < piece.size() ? piece.substr(equals + 1) : std::string_view{});
    if (!name || !value) return refuse(InviteError::bad_escape);
    // Unknown names match no entry and are ignored. A repeated name overwrites the earlier one, so
    // the last one wins.
    for (const Member& member : MEMBERS)
      if (*name == member.name) invite.*member.field = *value;
  }

  if (!invite.pin.empty()) {
    // A pin written in upper-case hex is stored lower-case; anything that is not "sha256:" plus 64
    // hex digits is refused.
    const auto pin = normalized_pin(invite.pin);
    if (!pin) return refuse(InviteError::bad_pin);
    invite.pin = *pin;
  }
  // A grant's invite reaches its device without a token.
  if (invite.token.empty() && invite.grant.empty()) return refuse(InviteError::no_token);
  return {std::move(invite), InviteError::none};
}

std::optional<std::string> normalized_pin(std::string_view text) {
  // The prefix is matched case-sensitively, and the total length must be 7 + 64 = 71 characters.
  if (!text.starts_with(PIN_PREFIX) || text.size() != PIN_PREFIX.size() + 64) return std::nullopt;
  std::string pin(text);
  for (std::size_t i = PIN_PREFIX.size(); i < pin.size(); ++i) {
    if (hex_digit(pin[i]) < 0) return std::nullopt;
    pin[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(pin[i])));
  }
  return pin;
}

}  // namespace zorvane::wire
