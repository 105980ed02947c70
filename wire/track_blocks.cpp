/*
 * Walks the buffer one block at a time: a four-digit length, then that many bytes taken as one
 * listing.
 */
#include "wire/track_blocks.hpp"

#include "wire/adb_host.hpp"

namespace zorvane::wire {

TrackBlocks split_track_blocks(std::string_view buffered) {
  TrackBlocks blocks;
  std::string_view rest = buffered;
  while (rest.size() >= HOST_LENGTH_DIGITS) {
    const auto length = read_host_length(rest.substr(0, HOST_LENGTH_DIGITS));
    if (!length) {
      blocks.malformed = true;
      return blocks;
    }
    // A block whose body is still arriving ends the walk; consumed stays before its length for the
    // next call.
    if (rest.size() < HOST_LENGTH_DIGITS + *length) break;
    blocks.listings.emplace_back(rest.substr(HOST_LENGTH_DIGITS, *length));
    rest.remove_prefix(HOST_LENGTH_DIGITS + *length);
    blocks.consumed = buffered.size() - rest.size();
  }
  return blocks;
}

}  // namespace zorvane::wire
