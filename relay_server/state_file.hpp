#pragma once
// The port table on disk, so that remote ports outlive a restart: a colleague's
// remembered port must keep leading to the same device. The file holds token
// digests, never tokens:
//   {"ports":[{"deviceId":"emulator-5554","lastSeen":1796000000,"port":22000,
//              "tokenSha256":"<64 hex>"}],"version":1}
// Members a later version adds to an entry are ignored, which is how
// "lastSeen" (seconds since the epoch) joined version 1: an older relay reads
// the file as it always did. Grants joined the same way, as a list of their
// own beside "ports" (codes as digests, never the codes):
//   "grants":[{"codeSha256":"<64 hex>","deviceId":"...","tokenSha256":"<64 hex>","made":T,
//              "expires":T,"lastUse":T,"lastAddress":"...","state":"live"|"revoked"|"expired",
//              "ended":T}]

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "relay_server/grants.hpp"
#include "relay_server/port_table.hpp"

namespace zorvane::relay_server {

std::string state_text(const PortTable& table, const Grants& grants = Grants{});

struct StateRead {
  std::optional<PortTable> table;
  Error error{};  // when there is no table: ErrorKind::plain, one line why
  Grants grants{};  // with the table
};

// No table when the text is not one (a bad entry, a port out of range, a port
// or device twice). An entry without "lastSeen" counts as seen at `now`.
StateRead parse_state(std::string_view text, std::int64_t now = 0);

// The table in `path`: empty when there is no such file. No table, with an
// error naming the path, when it exists and cannot be read or parsed; the
// caller then must not write it.
StateRead load_state(const std::string& path, std::int64_t now);
// Writes the table so that a crash leaves the old or the new one.
Error save_state(const std::string& path, const PortTable& table, const Grants& grants);

}  // namespace zorvane::relay_server
