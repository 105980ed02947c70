#pragma once
// What the scope guard of a carried adb connection lets through. A remote
// user's adb client speaks the adb host protocol to the device host's own adb
// server and may reach the one shared device and nothing else of that server:
// not its other devices, not its listeners, not the server itself.
//
// Requests pass only when they equal a string built from the shared serial.
// The server matches serials loosely ("127.0.0.1" finds "127.0.0.1:40001"),
// so a serial is never read out of a request.
//
// Pure: no I/O, no clock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

// Host requests are short (the longest the stock client sends names a serial
// and a forward spec); anything longer is refused without reading it.
// Device-service requests may use any length that four hex digits give.
inline constexpr std::size_t HOST_REQUEST_LIMIT = 1024;

// What the adb server sends back for a forwarded request. Each one may
// instead be "FAIL", four hex digits and a message, after which the server
// closes.
enum class AnswerShape {
  payload,    // OKAY, four hex digits, that many bytes
  devices,    // a payload of device lines, cut down to the shared device
  track,      // OKAY, then payloads of device lines for ever, each cut down
  wait_for,   // OKAY, then OKAY (or FAIL) once the device is in that state
  transport,  // OKAY: what follows goes to the device
  tport,      // OKAY and the transport id, 8 bytes little-endian
  service,    // OKAY, then the device service's own bytes both ways
};

struct RequestDecision {
  enum class Verdict { forward, refuse, need_transport_id };
  Verdict verdict = Verdict::refuse;
  std::string request;                        // forward: what goes to the server, as sent or rewritten
  AnswerShape answer = AnswerShape::payload;  // forward: what the server will send back
  bool operator==(const RequestDecision&) const = default;
};

// A request that begins with "host" (before a transport is selected, every
// request is taken as one), for the shared device `serial` whose current
// transport id is `transport_id` (nothing: not known yet). need_transport_id
// means only that id can tell: the request names a transport id, and would
// be allowed were it the shared device's.
RequestDecision decide_host_request(std::string_view request, std::string_view serial,
                                    std::optional<std::uint64_t> transport_id);

// The first request after a transport is selected that is not a host request.
RequestDecision decide_device_service(std::string_view request);

// The lines of a device listing whose first word (up to a space or tab) is
// exactly `serial`, each kept byte for byte.
std::string keep_device_lines(std::string_view listing, std::string_view serial);

}  // namespace zorvane
