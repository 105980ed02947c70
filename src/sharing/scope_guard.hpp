#pragma once
// The scope guard of a carried adb connection. A remote user's adb client
// speaks the adb host protocol to the device host's own adb server through
// it and may reach the one shared device and nothing else of that server:
// not its other devices, not its listeners, not the server itself.
//
// Requests pass only when they equal a string built from the shared serial.
// The server matches serials loosely ("127.0.0.1" finds "127.0.0.1:40001"),
// so a serial is never read out of a request. Every request is checked until
// a device service opens, because a client may pipeline several on one
// connection and the server runs host requests after any prefix. Answers are
// read in the shape each forwarded request expects, device listings keep only
// the shared device, and a refusal reaches the client after every answer the
// server still owes for earlier requests.
//
// Pure: no I/O, no clock. One guard per carried connection, used from one
// thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/reverse_book.hpp"

namespace zorvane {

// Host requests are short (the longest the stock client sends names a serial
// and a pair of forward endpoints); anything longer is refused without reading it.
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
  // A reverse request, each answered OKAY (the server's: the service opened)
  // then the device's own answer, read here and passed on.
  reverse_forward,   // OKAY (for tcp:0 with the port, length-prefixed), or FAIL
  reverse_list,      // the listing, length-prefixed, cut down to the user's rules
  reverse_kill,      // OKAY or FAIL
  reverse_kill_all,  // never sent: the guard answers, once the user's rules are ended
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
// `endpoint`: the connection comes from a client's own-adb endpoint, which
// can take the streams a reverse makes the device open.
RequestDecision decide_device_service(std::string_view request, bool endpoint = false);

// Whose reverses a carried connection may see and set: the client id of the
// endpoint that marked it (empty: not marked, no reverse at all), and the
// device's book.
struct ReverseAccess {
  std::string client{};
  std::shared_ptr<ReverseBook> book{};
  bool marked() const { return !client.empty() && book != nullptr; }
};

// The lines of a device listing whose first word (up to a space or tab) is
// exactly `serial`, each kept byte for byte.
std::string keep_device_lines(std::string_view listing, std::string_view serial);

struct GuardOutput {
  std::string to_server;             // bytes to write to the adb server (from_server too: requests
                                     // held until the server answered the transport before them)
  std::string to_client;             // bytes to write to the remote client
  std::vector<std::string> refused;  // requests refused in this step, one log line each; a request
                                     // whose length could not be taken is given by its 4 length bytes
  bool close = false;                // write what is above, then close both ends
  bool need_transport_id = false;    // the request that needs the shared device's transport id
                                     // is kept, unread, with what comes after it; call
                                     // set_transport_id or transport_id_unavailable, then
                                     // from_client("") to go on
  // Before the bytes above are written, these rules of the user's (device
  // sides) are ended with killforward requests of the device host's own.
  std::vector<std::string> end_reverses;
  bool reverses_changed = false;     // the book changed: listeners to open or close
};

class ScopeGuard {
 public:
  explicit ScopeGuard(std::string serial, ReverseAccess reverse = {});

  // Bytes as they arrive, cut anywhere; what is not complete yet is kept.
  GuardOutput from_client(std::string_view bytes);
  GuardOutput from_server(std::string_view bytes);

  void set_transport_id(std::uint64_t id);
  // The id could not be learnt: requests that name one are refused.
  void transport_id_unavailable();

  // A device service opened and the server accepted it: from here on both
  // directions pass untouched, so the caller may stop feeding and copy.
  bool raw() const { return client_ == ClientPhase::raw && server_raw_; }

 private:
  enum class ClientPhase {
    host_requests,       // no transport yet: every request is a host request
    transport_selected,  // the next request that is not a host request opens a device service
    tracking,            // the server sends device lists for ever and reads nothing more
    raw,                 // a device service was forwarded
    done,                // refused or closed: nothing more is read
  };
  struct Expected {
    AnswerShape shape = AnswerShape::payload;
    bool okay_seen = false;  // wait_for and track: the first OKAY has been passed on
    std::string refusal;     // not empty: our own answer (a FAIL mostly), sent when its turn comes
    std::uint64_t rule = 0;  // reverse_forward: the book's entry
    std::string device_side{};  // reverse_forward, reverse_kill: as asked
  };

  bool awaiting_transport_answer() const;
  void release_held_requests(GuardOutput& out);
  void read_requests(GuardOutput& out);
  void refuse(std::string logged, std::string_view message, GuardOutput& out);
  enum class ReverseRead { incomplete, over, garbage };
  ReverseRead read_reverse(Expected& head, std::string_view& rest, GuardOutput& out);
  // A marked reverse request: planned against the book; false when it is
  // not forwarded (refused, or answered by the guard).
  bool plan_reverse(std::string_view request, AnswerShape shape, std::string& sent, Expected& expected,
                    GuardOutput& out);
  void read_answers(GuardOutput& out);
  void close(GuardOutput& out);

  std::string serial_;
  ReverseAccess reverse_;
  std::optional<std::uint64_t> transport_id_;
  bool transport_id_unavailable_ = false;
  ClientPhase client_ = ClientPhase::host_requests;
  std::string client_pending_;     // the start of a request not complete yet
  std::string server_pending_;     // the start of an answer not complete yet
  std::deque<Expected> expected_;  // one per forwarded or refused request, oldest first
  bool server_raw_ = false;
  bool closed_ = false;
};

}  // namespace zorvane
