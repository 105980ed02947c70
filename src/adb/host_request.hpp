#pragma once
// The framing of the adb host protocol: a request, or a refusal, is four hex
// digits of length and then the text. No I/O here.

#include <string>
#include <string_view>

namespace zorvane {

// "000chost:version" for "host:version". The text must be under 64 KiB.
std::string frame_host_request(std::string_view request);

// "FAIL" and the framed message: how a server refuses a request.
std::string frame_failure(std::string_view message);

}  // namespace zorvane
