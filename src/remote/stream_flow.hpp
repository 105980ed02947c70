#pragma once
// Flow control of one stream between the local adb server and the relay.
// The local server sends one WRTE at a time and waits for our OKAY; we give
// it as soon as the bytes are queued for the relay, while the queue holds
// less than STREAM_BUFFER_BYTES, so the long link is kept as full as its TCP
// window allows instead of carrying one write per round trip. Toward the
// local server we keep one WRTE in flight, as adb 29 expects. Pure.

#include <cstddef>

namespace zorvane {

inline constexpr std::size_t STREAM_BUFFER_BYTES = 1024 * 1024;

struct StreamFlow {
  std::size_t queued_for_relay = 0;  // received from the local server, not yet sent on
  bool okay_owed = false;            // the local server's last WRTE waits for our OKAY
};

// The local server wrote `bytes` more: true when its OKAY goes out now.
inline bool local_write_queued(StreamFlow& flow, std::size_t bytes) {
  const bool room = flow.queued_for_relay < STREAM_BUFFER_BYTES;
  flow.queued_for_relay += bytes;
  flow.okay_owed = !room;
  return room;
}

// `bytes` of the queue went to the relay: true when the OKAY held back goes out now.
inline bool relay_sent(StreamFlow& flow, std::size_t bytes) {
  flow.queued_for_relay -= bytes < flow.queued_for_relay ? bytes : flow.queued_for_relay;
  if (!flow.okay_owed || flow.queued_for_relay >= STREAM_BUFFER_BYTES) return false;
  flow.okay_owed = false;
  return true;
}

}  // namespace zorvane
