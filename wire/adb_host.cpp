/*
 * Writes and reads the adb host protocol's length-prefixed text and its OKAY/FAIL answers over
 * plain byte strings. frame_host_request and frame_failure build outgoing text. read_host_answer
 * returns incomplete until a whole answer is present, so a caller can call it again as bytes
 * arrive. Once the answer is complete, it reports how many bytes the answer took, so those bytes
 * can be dropped before the next answer is read.
 */
#include "wire/adb_host.hpp"

#include <cstdio>

namespace zorvane::wire {

std::string frame_host_request(std::string_view request) {
  char length[HOST_LENGTH_DIGITS + 1];
  // The mask keeps the count within four hex digits, so snprintf writes exactly HOST_LENGTH_DIGITS
  // characters plus the terminator into the buffer. For example, "host:version" is 12 bytes and
  // gives "000c".
  std::snprintf(length, sizeof length, "%04zx", request.size() & 0xFFFF);
  std::string framed(length, HOST_LENGTH_DIGITS);
  framed += request;
  return framed;
}

std::string frame_failure(std::string_view message) { return "FAIL" + frame_host_request(message); }

// Accumulates base 16 from left to right, so "001a" gives 26; an empty `digits` gives 0.
std::optional<std::size_t> read_host_length(std::string_view digits) {
  std::size_t length = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    length = length * 16 + static_cast<std::size_t>(digit);
  }
  return length;
}

namespace {

HostAnswer answer(HostAnswer::Status status, std::size_t consumed) {
  HostAnswer read;
  read.status = status;
  read.consumed = consumed;
  return read;
}

// Four hex digits and the text they measure, after `at`.
HostAnswer framed_text(std::string_view bytes, std::size_t at, HostAnswer::Status status) {
  // Both size checks return a default HostAnswer (status incomplete, nothing consumed), so the
  // caller waits for more bytes. Only non-hex length digits make garbage.
  if (bytes.size() < at + HOST_LENGTH_DIGITS) return {};
  const auto length = read_host_length(bytes.substr(at, HOST_LENGTH_DIGITS));
  if (!length) return answer(HostAnswer::Status::garbage, 0);
  if (bytes.size() < at + HOST_LENGTH_DIGITS + *length) return {};
  HostAnswer read = answer(status, at + HOST_LENGTH_DIGITS + *length);
  read.text = bytes.substr(at + HOST_LENGTH_DIGITS, *length);
  return read;
}

}  // namespace

HostAnswer read_host_answer(std::string_view bytes, HostAnswerBody body) {
  if (bytes.size() < HOST_STATUS_BYTES) return {};
  const std::string_view status = bytes.substr(0, HOST_STATUS_BYTES);
  // A FAIL is always read as carrying a framed message, whatever body the request expects.
  if (status == "FAIL") return framed_text(bytes, HOST_STATUS_BYTES, HostAnswer::Status::fail);
  if (status != "OKAY") return answer(HostAnswer::Status::garbage, 0);
  switch (body) {
    case HostAnswerBody::none:
      break;
    case HostAnswerBody::payload:
      return framed_text(bytes, HOST_STATUS_BYTES, HostAnswer::Status::okay);
    case HostAnswerBody::transport_id: {
      if (bytes.size() < HOST_STATUS_BYTES + TRANSPORT_ID_BYTES) return {};
      HostAnswer read = answer(HostAnswer::Status::okay, HOST_STATUS_BYTES + TRANSPORT_ID_BYTES);
      // Reads the eight bytes from last to first, so the first byte ends up lowest: 01 00 00 00 00
      // 00 00 00 gives transport id 1.
      for (std::size_t i = TRANSPORT_ID_BYTES; i-- > 0;)
        read.transport_id = (read.transport_id << 8) | static_cast<unsigned char>(bytes[HOST_STATUS_BYTES + i]);
      return read;
    }
  }
  return answer(HostAnswer::Status::okay, HOST_STATUS_BYTES);
}

HostAnswer read_host_answer(std::string_view bytes, bool with_payload) {
  return read_host_answer(bytes, with_payload ? HostAnswerBody::payload : HostAnswerBody::none);
}

}  // namespace zorvane::wire
