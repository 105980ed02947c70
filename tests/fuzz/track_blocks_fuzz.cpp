// Any bytes from `adb track-devices -l`: the listings taken plus their length
// prefixes are exactly the bytes consumed; what is left is a block still
// arriving unless the stream was malformed; and the device lines of every
// listing parse as parse_device_list's do.

#include <cstdint>
#include <string_view>

#include "adb/device_list.hpp"
#include "wire/track_blocks.hpp"
#include "app/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zorvane::wire::TrackBlocks blocks = zorvane::wire::split_track_blocks(text);
  FUZZ_CHECK(blocks.consumed <= text.size());
  std::size_t taken = 0;
  for (const std::string& listing : blocks.listings) {
    FUZZ_CHECK(text.substr(taken + 4, listing.size()) == listing);
    taken += 4 + listing.size();
    for (const auto& device : zorvane::parse_device_lines(listing)) {
      FUZZ_CHECK(!device.serial.empty() && zorvane::is_valid_utf8(device.serial) &&
                 zorvane::is_valid_utf8(device.model));
    }
  }
  FUZZ_CHECK(taken == blocks.consumed);
  if (!blocks.malformed) {
    // What is left can only be a block still arriving: split again, it gives nothing.
    const zorvane::wire::TrackBlocks again = zorvane::wire::split_track_blocks(text.substr(blocks.consumed));
    FUZZ_CHECK(again.listings.empty() && again.consumed == 0 && !again.malformed);
  }
  return 0;
}
