/*
 * Turns an Error into the text shown to people: a fixed prefix per kind followed by the detail, a
 * fixed sentence for the two closed kinds, and nothing for none.
 */
#include "app/error.hpp"

namespace zorvane {

std::string error_text(const Error& error) {
  switch (error.kind) {
    case ErrorKind::none: return {};
    case ErrorKind::io: return "IO error: " + error.detail;
    case ErrorKind::tls: return "TLS error: " + error.detail;
    case ErrorKind::websocket: return "WebSocket protocol error: " + error.detail;
    case ErrorKind::http_format: return "HTTP format error: " + error.detail;
    case ErrorKind::http_status: return "HTTP error: " + error.detail;
    case ErrorKind::space: return "Space limit exceeded: " + error.detail;
    case ErrorKind::url: return "URL error: " + error.detail;
    case ErrorKind::closed_normally: return "Connection closed normally";
    case ErrorKind::closed_by_us: return "Trying to work with closed connection";
    case ErrorKind::plain: return error.detail;
  }
  // Reached only for a value outside the enumerators.
  return error.detail;
}

}  // namespace zorvane
