/*
 * Writes and reads the four-hex-digit length prefix of the adb host protocol.
 */
#include "adb/host_request.hpp"

#include <cstdio>

namespace zorvane {

std::string frame_host_request(std::string_view request) {
  char length[5];
  // The size is masked to 16 bits so it fits four lowercase digits: 12 gives "000c".
  std::snprintf(length, sizeof length, "%04zx", request.size() & 0xFFFF);
  std::string framed(length, 4);
  framed += request;
  return framed;
}

std::string frame_failure(std::string_view message) { return "FAIL" + frame_host_request(message); }

std::optional<std::size_t> read_host_length(std::string_view digits) {
  std::size_t length = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // Empty digits read as length 0.
    length = length * 16 + static_cast<std::size_t>(digit);
  }
  return length;
}

}  // namespace zorvane
