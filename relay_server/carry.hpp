#pragma once
// One client connection joined with one data connection of a device. Each
// side's reader forwards what it reads to the other side and waits until that
// is written before it reads again: one message in flight per direction, so a
// slow reader slows its writer and the relay holds at most one message each
// way. The carry is over when both readers have ended.

#include <cstdint>
#include <string>

#include "relay_server/port_table.hpp"
#include "relay_kit/server_connection.hpp"

namespace zorvane::relay_server {

struct Carry {
  std::uint64_t client_id = 0;
  std::uint64_t data_id = 0;
  std::uint16_t port = 0;
  DeviceKey key;
  kit::ServerConnectionPtr client;
  kit::ServerConnectionPtr data;
  std::uint64_t to_device = 0;  // bytes
  std::uint64_t to_client = 0;
  std::string ended_by;  // "client" or "device": whose end ended it
  int readers = 2;
};

// A reader of the carry has ended (`side`: "client" or "device", `end`: how):
// the other side is closed (at once when this one was lost), and once both
// have ended the carry-ended line is written.
void carry_side_ended(Carry& carry, const char* side, const kit::ServerEnd& end);

}  // namespace zorvane::relay_server
