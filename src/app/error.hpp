#pragma once
// What went wrong at an I/O boundary, as a value: a kind that callers may act
// on, and a detail for people. It becomes text only where it is logged or
// shown (error_text), and those texts are the ones the event log and the page
// have always shown.

#include <string>

namespace zorvane {

enum class ErrorKind {
  none,             // success
  io,               // "IO error: DETAIL"
  tls,              // "TLS error: DETAIL"
  websocket,        // "WebSocket protocol error: DETAIL"
  http_format,      // "HTTP format error: DETAIL"
  http_status,      // "HTTP error: DETAIL": the peer refused with a status
  space,            // "Space limit exceeded: DETAIL"
  url,              // "URL error: DETAIL"
  closed_normally,  // the peer closed: "Connection closed normally"
  closed_by_us,     // aborted on our side: "Trying to work with closed connection"
  plain,            // DETAIL as it is (a system's own message)
};

struct Error {
  ErrorKind kind = ErrorKind::none;
  std::string detail{};
  explicit operator bool() const { return kind != ErrorKind::none; }
};

// "" for none.
std::string error_text(const Error& error);

}  // namespace zorvane
