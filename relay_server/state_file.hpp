#pragma once
// The port table on disk, so that remote ports outlive a restart: a colleague's
// remembered port must keep leading to the same device. The file holds token
// digests, never tokens:
//   {"ports":[{"deviceId":"emulator-5554","lastSeen":1796000000,"port":22000,
//              "tokenSha256":"<64 hex>"}],"version":1}
// Members a later version adds to an entry are ignored, which is how
// "lastSeen" (seconds since the epoch) joined version 1: an older relay reads
// the file as it always did.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_server/port_table.hpp"

namespace zorvane::relay_server {

std::string state_text(const PortTable& table);
// Nothing, with `error` set, when the text is not such a table (a bad entry, a
// port out of range, a port or device twice).
// An entry without "lastSeen" counts as seen at `now`.
std::optional<PortTable> parse_state(std::string_view text, std::string& error, std::int64_t now = 0);

// The table in `path`: empty when there is no such file. Nothing, with `error`
// naming the path, when it exists and cannot be read or parsed; the caller
// then must not write it.
std::optional<PortTable> load_state(const std::string& path, std::string& error, std::int64_t now);
// Writes the table so that a crash leaves the old or the new one. Returns an
// empty string, or what failed.
std::string save_state(const std::string& path, const PortTable& table);

}  // namespace zorvane::relay_server
