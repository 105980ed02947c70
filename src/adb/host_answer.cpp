/*
 * Parses an adb server's answer to a host request from the start of the bytes received so far,
 * reporting incomplete until it is whole. read_host_answer checks the four status bytes. It hands
 * FAIL, or OKAY with a payload, to framed_text, which reads the hex length and the text it
 * measures.
 */
#include "adb/host_answer.hpp"

#include "adb/host_request.hpp"

namespace zorvane {
namespace {

constexpr std::size_t STATUS_BYTES = 4;
constexpr std::size_t LENGTH_DIGITS = HOST_LENGTH_DIGITS;

// Four hex digits and the text they measure, after `at`.
HostAnswer framed_text(std::string_view bytes, std::size_t at, HostAnswer::Status status) {
  // An empty HostAnswer is incomplete with nothing consumed, so the caller waits for more bytes.
  if (bytes.size() < at + LENGTH_DIGITS) return {};
  const auto length = read_host_length(bytes.substr(at, LENGTH_DIGITS));
  if (!length) return {.status = HostAnswer::Status::garbage, .text = {}, .consumed = 0};
  if (bytes.size() < at + LENGTH_DIGITS + *length) return {};
  return {.status = status,
          .text = std::string(bytes.substr(at + LENGTH_DIGITS, *length)),
          .consumed = at + LENGTH_DIGITS + *length};
}

}  // namespace

HostAnswer read_host_answer(std::string_view bytes, bool with_payload) {
  if (bytes.size() < STATUS_BYTES) return {};
  const std::string_view status = bytes.substr(0, STATUS_BYTES);
  if (status == "FAIL") return framed_text(bytes, STATUS_BYTES, HostAnswer::Status::fail);
  // Any other four bytes are garbage at once, however many follow.
  if (status != "OKAY") return {.status = HostAnswer::Status::garbage, .text = {}, .consumed = 0};
  if (with_payload) return framed_text(bytes, STATUS_BYTES, HostAnswer::Status::okay);
  return {.status = HostAnswer::Status::okay, .text = {}, .consumed = STATUS_BYTES};
}

}  // namespace zorvane
