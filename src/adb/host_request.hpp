#pragma once
// The framing of the adb host protocol: a request, or a refusal, is four hex
// digits of length and then the text. No I/O here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// How many hex digits say the length of a framed text.
inline constexpr std::size_t HOST_LENGTH_DIGITS = 4;

// "000chost:version" for "host:version"; any framed text (a device list, a
// refusal) the same way. The text must be under 64 KiB.
std::string frame_host_request(std::string_view request);

// "FAIL" and the framed message: how a server refuses a request.
std::string frame_failure(std::string_view message);

// The length that hex `digits` say (either case); nothing when one is not a
// hex digit.
std::optional<std::size_t> read_host_length(std::string_view digits);

}  // namespace zorvane
