#include "adb/track_blocks.hpp"

namespace zorvane {
namespace {

constexpr std::size_t LENGTH_DIGITS = 4;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TrackBlocks split_track_blocks(std::string_view buffered) {
  TrackBlocks blocks;
  std::string_view rest = buffered;
  while (rest.size() >= LENGTH_DIGITS) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < LENGTH_DIGITS; ++i) {
      const int digit = hex_digit(rest[i]);
      if (digit < 0) {
        blocks.malformed = true;
        return blocks;
      }
      length = length * 16 + static_cast<std::size_t>(digit);
    }
    if (rest.size() < LENGTH_DIGITS + length) break;
    blocks.listings.emplace_back(rest.substr(LENGTH_DIGITS, length));
    rest.remove_prefix(LENGTH_DIGITS + length);
    blocks.consumed = buffered.size() - rest.size();
  }
  return blocks;
}

}  // namespace zorvane
