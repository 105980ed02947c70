// The two byte streams of a carried adb connection, read the way the adb
// server and its client read them, with the decisions of scope_decision.cpp.

#include "sharing/scope_guard.hpp"

#include <charconv>
#include <utility>

#include "wire/adb_host.hpp"
#include "wire/track_blocks.hpp"

namespace zorvane {
namespace {

// Enough of a refused request to recognise it in the client's message.
constexpr std::size_t QUOTED_REQUEST_LIMIT = 200;

std::string not_allowed_message(std::string_view request) {
  // The one way a remote user can have a reverse is the device in their own
  // adb, whose endpoint takes the streams the device opens back.
  if (request.starts_with("reverse:"))
    return "zorvane: adb reverse works only through the remote device in your own adb "
           "(adb -s 127.0.0.1:PORT reverse ..., with client mode's \"join my adb\" on), "
           "not through this port";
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
    case AnswerShape::service:
    case AnswerShape::reverse_forward:
    case AnswerShape::reverse_list:
    case AnswerShape::reverse_kill:
    case AnswerShape::reverse_kill_all: break;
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
    case AnswerShape::tport:
    case AnswerShape::reverse_forward:
    case AnswerShape::reverse_list:
    case AnswerShape::reverse_kill:
    case AnswerShape::reverse_kill_all: break;
  }
  return Read::complete;
}

bool is_reverse(AnswerShape shape) {
  return shape == AnswerShape::reverse_forward || shape == AnswerShape::reverse_list ||
         shape == AnswerShape::reverse_kill || shape == AnswerShape::reverse_kill_all;
}

std::optional<std::uint16_t> chosen_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ScopeGuard::ScopeGuard(std::string serial, ReverseAccess reverse)
    : serial_(std::move(serial)), reverse_(std::move(reverse)) {}

// The request that reaches the server, if any: a forward toward our own
// listener for this user, a listing or a kill of theirs as it stands, and for
// killforward-all nothing (the carry ends the user's rules one by one and the
// guard answers as the device would).
bool ScopeGuard::plan_reverse(std::string_view request, AnswerShape shape, std::string& sent, Expected& expected,
                              GuardOutput& out) {
  ReverseBook& book = *reverse_.book;
  std::string_view rest = request;
  switch (shape) {
    case AnswerShape::reverse_forward: {
      rest.remove_prefix(std::string_view("reverse:forward:").size());
      const bool norebind = rest.starts_with("norebind:");
      if (norebind) rest.remove_prefix(std::string_view("norebind:").size());
      const std::size_t split = rest.find(';');
      const std::string_view device_side = rest.substr(0, split);
      const std::string_view host_side = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);
      if (split == std::string_view::npos || !is_device_side(device_side)) {
        refuse(std::string(request), "zorvane: a shared device takes reverses on tcp:PORT or localabstract:NAME", out);
        return false;
      }
      const auto planned = book.plan_forward(reverse_.client, device_side, host_side, norebind);
      if (!planned) {
        refuse(std::string(request), "zorvane: '" + std::string(device_side) + "' is held by another user's reverse",
               out);
        return false;
      }
      sent = planned->request;
      expected.rule = planned->id;
      expected.device_side = std::string(device_side);
      out.reverses_changed = true;
      return true;
    }
    case AnswerShape::reverse_kill: {
      rest.remove_prefix(std::string_view("reverse:killforward:").size());
      if (!book.holds(reverse_.client, rest)) {
        refuse(std::string(request), "zorvane: no reverse of yours on '" + std::string(rest) + "'", out);
        return false;
      }
      expected.device_side = std::string(rest);
      sent = std::string(request);
      return true;
    }
    case AnswerShape::reverse_kill_all: {
      out.end_reverses = book.device_sides_of(reverse_.client);
      for (const std::string& side : out.end_reverses) book.forget(side);
      out.reverses_changed = !out.end_reverses.empty();
      // The server's OKAY for the service, then the device's.
      expected_.push_back({AnswerShape::payload, false, "OKAYOKAY"});
      client_ = ClientPhase::done;
      return false;
    }
    default:
      sent = std::string(request);
      return true;
  }
}

// After the server's OKAY for a reverse service, the device's own answer:
// the book learns the outcome, and a listing is cut down to the user's rules.
ScopeGuard::ReverseRead ScopeGuard::read_reverse(Expected& head, std::string_view& rest, GuardOutput& out) {
  ReverseBook& book = *reverse_.book;
  if (!head.okay_seen) {
    const wire::HostAnswer opened = wire::read_host_answer(rest, wire::HostAnswerBody::none);
    if (opened.status == wire::HostAnswer::Status::incomplete) return ReverseRead::incomplete;
    if (opened.status != wire::HostAnswer::Status::okay) {
      if (head.shape == AnswerShape::reverse_forward) book.forward_done(head.rule, false);
      out.reverses_changed = true;
      if (opened.status == wire::HostAnswer::Status::garbage) return ReverseRead::garbage;
      out.to_client.append(rest.substr(0, opened.consumed));
      rest.remove_prefix(opened.consumed);
      return ReverseRead::over;
    }
    out.to_client += "OKAY";
    rest.remove_prefix(opened.consumed);
    head.okay_seen = true;
  }
  if (head.shape == AnswerShape::reverse_list) {
    if (rest.size() < wire::HOST_LENGTH_DIGITS) return ReverseRead::incomplete;
    const auto length = wire::read_host_length(rest.substr(0, wire::HOST_LENGTH_DIGITS));
    if (!length) return ReverseRead::garbage;
    if (rest.size() < wire::HOST_LENGTH_DIGITS + *length) return ReverseRead::incomplete;
    const std::string_view listing = rest.substr(wire::HOST_LENGTH_DIGITS, *length);
    out.to_client += wire::frame_host_request(book.listing_for(reverse_.client, listing));
    rest.remove_prefix(wire::HOST_LENGTH_DIGITS + *length);
    return ReverseRead::over;
  }
  const bool with_port = head.shape == AnswerShape::reverse_forward && head.device_side == "tcp:0";
  const wire::HostAnswer answer = wire::read_host_answer(rest, with_port);
  if (answer.status == wire::HostAnswer::Status::incomplete) return ReverseRead::incomplete;
  if (answer.status == wire::HostAnswer::Status::garbage) return ReverseRead::garbage;
  const bool okay = answer.status == wire::HostAnswer::Status::okay;
  if (head.shape == AnswerShape::reverse_forward) {
    const std::optional<std::uint16_t> port = with_port && okay ? chosen_port(answer.text) : std::nullopt;
    book.forward_done(head.rule, okay && (!with_port || port), port);
  } else if (okay) {
    book.forget(head.device_side);
  }
  out.reverses_changed = true;
  out.to_client.append(rest.substr(0, answer.consumed));
  rest.remove_prefix(answer.consumed);
  return ReverseRead::over;
}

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
    RequestDecision decision = host ? decide_host_request(request, serial_, transport_id_)
                                    : decide_device_service(request, reverse_.marked());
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
    Expected expected{decision.answer, false, {}};
    if (is_reverse(decision.answer)) {
      const bool forward = plan_reverse(request, decision.answer, decision.request, expected, out);
      if (!forward) break;
      client_ = ClientPhase::done;  // the adb client sends nothing after a reverse request
    }
    rest.remove_prefix(wire::HOST_LENGTH_DIGITS + *length);
    out.to_server += wire::frame_host_request(decision.request);
    expected_.push_back(std::move(expected));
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
    if (is_reverse(head.shape)) {
      const ReverseRead read = read_reverse(head, rest, out);
      if (read == ReverseRead::incomplete) break;
      // A reverse service is over once the device has answered.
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
