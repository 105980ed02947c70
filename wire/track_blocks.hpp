#pragma once
// The stream `adb track-devices -l` prints, and an adb server sends after the
// OKAY of host:track-devices: the whole device list once, then again after
// every change, each time as four hex digits giving the length of the
// listing that follows (its device lines, no header; "0000" for no devices).
// Reads cut it anywhere, so the reader keeps what it has not used and hands
// it back with the next bytes. No I/O here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::wire {

struct TrackBlocks {
  std::vector<std::string> listings;  // every complete listing, oldest first
  std::size_t consumed = 0;           // bytes of the input those took
  bool malformed = false;             // a length that is not four hex digits: nothing after it can be read
};

// Splits `buffered` (unused bytes from before, then the new ones) into the
// complete listings at its start. A block still arriving is left unconsumed.
TrackBlocks split_track_blocks(std::string_view buffered);

}  // namespace zorvane::wire
