/*
 * Hashes tokens with SHA-256, turns the 32-byte digests into lower-case hex and back, and builds
 * the list of accepted digests from a tokens file; a lookup hashes the offered token once and
 * compares it with every listed digest.
 */
#include "relay_server/token_list.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "relay_server/file_io.hpp"

namespace zorvane::relay_server {

TokenDigest token_digest(std::string_view token) {
  TokenDigest digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string digest_hex(const TokenDigest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest) {
    // The high nibble comes first, so the byte 0xAB becomes "ab".
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

std::optional<TokenDigest> digest_from_hex(std::string_view hex) {
  // Upper-case digits are refused, like any other non-hex character; a pair such as "ab" gives
  // 10*16+11 = 171.
  if (hex.size() != 64) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  TokenDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(hex[2 * i]);
    const int low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

std::string short_hash(const TokenDigest& digest) { return digest_hex(digest).substr(0, 8); }
std::string short_hash(std::string_view token) { return short_hash(token_digest(token)); }

std::optional<TokenDigest> TokenList::find(std::string_view token) const {
  const TokenDigest given = token_digest(token);
  std::optional<TokenDigest> found;
  // The loop never stops at a match, so the number of comparisons is the same whichever digest
  // matches.
  for (const TokenDigest& listed : digests)
    if (CRYPTO_memcmp(listed.data(), given.data(), given.size()) == 0) found = listed;
  return found;
}

TokenList parse_tokens(std::string_view text) {
  TokenList list;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The last line needs no newline; when none is left, text becomes empty and the loop ends
    // after this line.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.front() == '#') continue;
    // Duplicate tokens are kept as separate digests.
    list.digests.push_back(token_digest(line));
  }
  return list;
}

TokensRead load_tokens(const std::string& path) {
  const FileText file = read_whole_file(path);
  if (file.error) return {std::nullopt, {ErrorKind::plain, "cannot read tokens file " + path + ": " + file.error.detail}};
  TokenList list = parse_tokens(file.text);
  // A file holding only blank lines and comments is refused, just like an unreadable one.
  if (list.digests.empty()) return {std::nullopt, {ErrorKind::plain, "tokens file " + path + " lists no token"}};
  return {std::move(list)};
}

}  // namespace zorvane::relay_server
