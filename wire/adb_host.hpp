#pragma once
// The framing of the adb host protocol, as an adb server and its clients write
// it. A request, a refusal's message and a payload are each four hex digits of
// length and then the text; an answer starts with "OKAY" or "FAIL". The app's
// adb conversations, its scope guard and the relay's refusals all read and
// write it through these. No I/O here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::wire {

// How many hex digits say the length of a framed text.
inline constexpr std::size_t HOST_LENGTH_DIGITS = 4;
// "OKAY" or "FAIL".
inline constexpr std::size_t HOST_STATUS_BYTES = 4;
// The transport id after the OKAY of "host:tport:...", little-endian.
inline constexpr std::size_t TRANSPORT_ID_BYTES = 8;

// "000chost:version" for "host:version"; any framed text (a device list, a
// refusal's message) the same way. The text must be under 64 KiB.
std::string frame_host_request(std::string_view request);

// "FAIL" and the framed message: how a server refuses a request, and what an
// adb client prints as the reason.
std::string frame_failure(std::string_view message);

// The length that hex `digits` say (either case); nothing when one is not a
// hex digit.
std::optional<std::size_t> read_host_length(std::string_view digits);

// What follows an OKAY, by what the request asked.
enum class HostAnswerBody {
  none,          // nothing (a transport selected, a service opened, a first OKAY)
  payload,       // four hex digits and that many bytes
  transport_id,  // TRANSPORT_ID_BYTES of transport id
};

struct HostAnswer {
  enum class Status { incomplete, okay, fail, garbage };
  Status status = Status::incomplete;
  std::string text;               // the payload after OKAY, or the FAIL message
  std::uint64_t transport_id = 0;  // after OKAY, for HostAnswerBody::transport_id
  std::size_t consumed = 0;        // bytes of `bytes` the answer took (okay, fail)
};

// The answer at the start of `bytes`, read as bytes arrive: incomplete until
// the whole of it is there.
HostAnswer read_host_answer(std::string_view bytes, HostAnswerBody body);
// The same; `with_payload`: OKAY carries a payload.
HostAnswer read_host_answer(std::string_view bytes, bool with_payload);

}  // namespace zorvane::wire
