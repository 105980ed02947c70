#pragma once
// The access tokens a relay accepts. Only their SHA-256 digests are kept in
// memory and in the state file, and only a short hash of one is ever logged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"

namespace zorvane::relay_server {

using TokenDigest = std::array<std::uint8_t, 32>;

TokenDigest token_digest(std::string_view token);
std::string digest_hex(const TokenDigest& digest);  // 64 lower-case hex digits
std::optional<TokenDigest> digest_from_hex(std::string_view hex);
// What a log line shows of a token: the first 8 hex digits of its digest.
std::string short_hash(const TokenDigest& digest);
std::string short_hash(std::string_view token);

struct TokenList {
  std::vector<TokenDigest> digests;

  // The digest of `token` when it is listed. Every listed digest is compared,
  // each in constant time, so that the time taken tells nothing about which
  // listed token, or how much of one, matched.
  std::optional<TokenDigest> find(std::string_view token) const;
};

// Tokens from the text of a tokens file: one a line, surrounding blanks and a
// trailing CR dropped; blank lines and lines starting with '#' skipped.
TokenList parse_tokens(std::string_view text);

struct TokensRead {
  std::optional<TokenList> tokens;
  Error error{};  // when there are none: ErrorKind::plain, one line naming the file
};

// Reads and parses `path`. No list when the file cannot be read or lists no
// token.
TokensRead load_tokens(const std::string& path);

}  // namespace zorvane::relay_server
