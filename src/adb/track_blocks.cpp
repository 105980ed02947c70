/*
 * Cuts the buffered output of a host request into whole length-prefixed listings and reports how
 * many bytes they took, so the caller keeps the unfinished tail for the next read.
 */
#include "adb/track_blocks.hpp"

#include "adb/host_request.hpp"

namespace zorvane {
namespace {

constexpr std::size_t LENGTH_DIGITS = HOST_LENGTH_DIGITS;

}  // namespace

TrackBlocks split_track_blocks(std::string_view buffered) {
  TrackBlocks blocks;
  std::string_view rest = buffered;
  while (rest.size() >= LENGTH_DIGITS) {
    const auto length = read_host_length(rest.substr(0, LENGTH_DIGITS));
    if (!length) {
      blocks.malformed = true;
      return blocks;
    }
    // The payload has not all arrived: stop here and leave consumed at the end of the last whole
    // block.
    if (rest.size() < LENGTH_DIGITS + *length) break;
    blocks.listings.emplace_back(rest.substr(LENGTH_DIGITS, *length));
    rest.remove_prefix(LENGTH_DIGITS + *length);
    blocks.consumed = buffered.size() - rest.size();
  }
  return blocks;
}

}  // namespace zorvane
