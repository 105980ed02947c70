// The two byte streams of a carried adb connection, read the way the adb
// server and its client read them, with the decisions of scope_decision.cpp.

#include "sharing/scope_guard.hpp"

#include <utility>

#include "wire/adb_host.hpp"
#include "wire/track_blocks.hpp"

namespace zorvane {
namespace {

// Enough of a refused request to recognise it in the client's message.
constexpr std::size_t QUOTED_REQUEST_LIMIT = 200;

std::string not_allowed_message(std::string_view request) {
  const bool cut = request.size() > QUOTED_REQUEST_LIMIT;
  return "zorvane: '" + std::string(request.substr(0, QUOTED_REQUEST_LIMIT)) + (cut ? "...'" : "'") +
         " is not allowed on a shared device";
}

std::string too_long_message() {
  return "zorvane: request longer than " + std::to_string(HOST_REQUEST_LIMIT) + " bytes";
}

enum class Read {
  incomplete,  // wait for more bytes
  partial,     // part of the answer was passed on; read on
  complete,    // the answer is over
  opened,      // a device service answered OKAY: the rest is its own
  failed,      // the server's FAIL was passed on; it closes now
  garbage,     // not the answer expected
};

// Device lists that follow a track's OKAY, each cut down to the shared device.
Read read_listings(std::string_view& rest, std::string& out, std::string_view serial) {
  const wire::TrackBlocks blocks = wire::split_track_blocks(rest);
  for (const std::string& listing : blocks.listings)
    out += wire::frame_host_request(keep_device_lines(listing, serial));
  rest.remove_prefix(blocks.consumed);
  return blocks.malformed ? Read::garbage : Read::incomplete;
}

wire::HostAnswerBody body_of(AnswerShape shape) {
  switch (shape) {
    case AnswerShape::payload:
    case AnswerShape::devices: return wire::HostAnswerBody::payload;
    case AnswerShape::tport: return wire::HostAnswerBody::transport_id;
    case AnswerShape::track:
    case AnswerShape::wait_for:
    case AnswerShape::transport:
    case AnswerShape::service: break;
  }
  return wire::HostAnswerBody::none;
}

// Reads what it can of an answer of `shape`, passing on what the client may
// see; `rest` loses what was read. `okay_seen` carries the first OKAY of a
// two-part answer from one call to the next. A FAIL is passed on as it came.
Read read_answer(AnswerShape shape, bool& okay_seen, std::string_view& rest, std::string& out,
                 std::string_view serial) {
  if (shape == AnswerShape::track && okay_seen) return read_listings(rest, out, serial);
  const wire::HostAnswer answer = wire::read_host_answer(rest, body_of(shape));
  switch (answer.status) {
    case wire::HostAnswer::Status::incomplete: return Read::incomplete;
    case wire::HostAnswer::Status::garbage: return Read::garbage;
    case wire::HostAnswer::Status::fail:
      out.append(rest.substr(0, answer.consumed));
      rest.remove_prefix(answer.consumed);
      return Read::failed;
    case wire::HostAnswer::Status::okay: break;
  }
  if (shape == AnswerShape::devices)
    out += "OKAY" + wire::frame_host_request(keep_device_lines(answer.text, serial));
  else
    out.append(rest.substr(0, answer.consumed));
  rest.remove_prefix(answer.consumed);
  switch (shape) {
    case AnswerShape::service: return Read::opened;
    case AnswerShape::wait_for:
    case AnswerShape::track: {
      const bool first = !okay_seen;
      okay_seen = true;
      return first ? Read::partial : Read::complete;
    }
    case AnswerShape::payload:
    case AnswerShape::devices:
    case AnswerShape::transport:
    case AnswerShape::tport: break;
  }
  return Read::complete;
}

}  // namespace

ScopeGuard::ScopeGuard(std::string serial) : serial_(std::move(serial)) {}

void ScopeGuard::set_transport_id(std::uint64_t id) {
  transport_id_ = id;
  transport_id_unavailable_ = false;
}

void ScopeGuard::transport_id_unavailable() {
  transport_id_.reset();
  transport_id_unavailable_ = true;
}

GuardOutput ScopeGuard::from_client(std::string_view bytes) {
  GuardOutput out;
  if (closed_) {
    out.close = true;
    return out;
  }
  switch (client_) {
    case ClientPhase::raw:
      out.to_server.assign(bytes);
      return out;
    case ClientPhase::done:
      return out;
    case ClientPhase::tracking:
      // The server reads nothing more on a tracking connection.
      if (!bytes.empty()) close(out);
      return out;
    case ClientPhase::host_requests:
    case ClientPhase::transport_selected:
      break;
  }
  client_pending_.append(bytes);
  read_requests(out);
  read_answers(out);
  if (closed_) client_pending_.clear();
  return out;
}

GuardOutput ScopeGuard::from_server(std::string_view bytes) {
  GuardOutput out;
  if (closed_) {
    out.close = true;
    return out;
  }
  if (server_raw_) {
    out.to_client.assign(bytes);
    return out;
  }
  server_pending_.append(bytes);
  read_answers(out);
  if (closed_) client_pending_.clear();
  return out;
}

// A transport's answer frees the requests held behind it; their own answers
// (or our refusal) follow, in the same read if the server sent them.
void ScopeGuard::release_held_requests(GuardOutput& out) {
  if (client_pending_.empty() || awaiting_transport_answer()) return;
  if (client_ == ClientPhase::host_requests || client_ == ClientPhase::transport_selected) read_requests(out);
}

bool ScopeGuard::awaiting_transport_answer() const {
  for (const Expected& expected : expected_)
    if (expected.refusal.empty() &&
        (expected.shape == AnswerShape::transport || expected.shape == AnswerShape::tport))
      return true;
  return false;
}

void ScopeGuard::read_requests(GuardOutput& out) {
  std::string_view rest = client_pending_;
  while (client_ == ClientPhase::host_requests || client_ == ClientPhase::transport_selected) {
    // The adb server drops a request that arrives behind a transport
    // selection before it has answered it: hold what follows until then.
    if (awaiting_transport_answer()) break;
    if (rest.size() < wire::HOST_LENGTH_DIGITS) break;
    const std::string_view length_bytes = rest.substr(0, wire::HOST_LENGTH_DIGITS);
    const auto length = wire::read_host_length(length_bytes);
    if (!length || *length == 0) {
      refuse(std::string(length_bytes), "zorvane: malformed request", out);
      break;
    }
    // Before a transport every request is a host request, so a long one can
    // be refused before it is read; after one, only its text tells.
    if (client_ == ClientPhase::host_requests && *length > HOST_REQUEST_LIMIT) {
      refuse(std::string(length_bytes), too_long_message(), out);
      break;
    }
    if (rest.size() < wire::HOST_LENGTH_DIGITS + *length) break;
    const std::string_view request = rest.substr(wire::HOST_LENGTH_DIGITS, *length);
    const bool host = client_ == ClientPhase::host_requests || request.starts_with("host");
    if (host && request.size() > HOST_REQUEST_LIMIT) {
      refuse(std::string(length_bytes), too_long_message(), out);
      break;
    }
    RequestDecision decision =
        host ? decide_host_request(request, serial_, transport_id_) : decide_device_service(request);
    if (decision.verdict == RequestDecision::Verdict::need_transport_id) {
      if (!transport_id_unavailable_) {
        out.need_transport_id = true;
        break;
      }
      decision.verdict = RequestDecision::Verdict::refuse;
    }
    if (decision.verdict == RequestDecision::Verdict::refuse) {
      refuse(std::string(request), not_allowed_message(request), out);
      break;
    }
    rest.remove_prefix(wire::HOST_LENGTH_DIGITS + *length);
    out.to_server += wire::frame_host_request(decision.request);
    expected_.push_back({decision.answer, false, {}});
    if (decision.answer == AnswerShape::transport || decision.answer == AnswerShape::tport)
      client_ = ClientPhase::transport_selected;
    if (decision.answer == AnswerShape::track) client_ = ClientPhase::tracking;
    if (decision.answer == AnswerShape::service) client_ = ClientPhase::raw;
  }
  if (client_ == ClientPhase::raw) {
    out.to_server.append(rest);
    rest = {};
  } else if (client_ == ClientPhase::tracking && !rest.empty()) {
    close(out);
  }
  if (client_ == ClientPhase::done) rest = {};
  client_pending_.erase(0, client_pending_.size() - rest.size());
}

// The client reads our FAIL where the refused request's answer would be, so
// it comes after every answer still owed, and nothing after it is read.
void ScopeGuard::refuse(std::string logged, std::string_view message, GuardOutput& out) {
  out.refused.push_back(std::move(logged));
  expected_.push_back({AnswerShape::payload, false, wire::frame_failure(message)});
  client_ = ClientPhase::done;
}

void ScopeGuard::read_answers(GuardOutput& out) {
  std::string_view rest = server_pending_;
  while (!closed_) {
    if (expected_.empty()) {
      if (!rest.empty()) close(out);  // an answer to nothing
      break;
    }
    Expected& head = expected_.front();
    if (!head.refusal.empty()) {
      out.to_client.append(head.refusal);
      close(out);
      break;
    }
    const Read read = read_answer(head.shape, head.okay_seen, rest, out.to_client, serial_);
    if (read == Read::incomplete) break;
    if (read == Read::partial) continue;
    if (read == Read::complete) {
      const bool selected = head.shape == AnswerShape::transport || head.shape == AnswerShape::tport;
      expected_.pop_front();
      if (selected) release_held_requests(out);
      continue;
    }
    if (read == Read::opened) {
      expected_.pop_front();
      server_raw_ = true;
      out.to_client.append(rest);
      rest = {};
      break;
    }
    close(out);  // the server's FAIL, passed on, or an answer of the wrong shape
    break;
  }
  if (closed_) rest = {};
  server_pending_.erase(0, server_pending_.size() - rest.size());
}

void ScopeGuard::close(GuardOutput& out) {
  closed_ = true;
  client_ = ClientPhase::done;
  expected_.clear();
  out.close = true;
}

}  // namespace zorvane
