#pragma once
// Reading an adb server's answer to a host request from bytes as they come:
// "OKAY", or "FAIL" with a length-prefixed message, optionally followed by a
// length-prefixed payload. No I/O here.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane {

struct HostAnswer {
  enum class Status { incomplete, okay, fail, garbage };
  Status status = Status::incomplete;
  std::string text;          // the payload after OKAY, or the FAIL message
  std::size_t consumed = 0;  // bytes of `bytes` the answer took (okay, fail)
};

// The answer at the start of `bytes`; `with_payload`: OKAY carries four hex
// digits of length and that many bytes.
HostAnswer read_host_answer(std::string_view bytes, bool with_payload);

}  // namespace zorvane
