#include "remote/stream_machine.hpp"

#include <utility>

#include "adb/transport_message.hpp"
#include "wire/adb_host.hpp"

namespace zorvane {

using wire::HostAnswer;

StreamMachine::StreamMachine(std::uint32_t our_id, std::uint32_t their_id, std::string opening,
                             std::uint32_t max_payload)
    : our_id_(our_id), their_id_(their_id), opening_(std::move(opening)), max_payload_(max_payload) {}

StreamActions StreamMachine::start() {
  StreamActions out;
  if (phase_ == Phase::taking) out.take_relay = true;
  return out;
}

StreamActions StreamMachine::relay_taken() {
  StreamActions out;
  if (phase_ == Phase::taking)
    phase_ = Phase::sending;
  else
    out.close_relay = true;  // not wanted (any more)
  return out;
}

StreamActions StreamMachine::relay_unavailable(std::string why) {
  StreamActions out;
  if (phase_ == Phase::taking) fail(out, std::move(why), true);
  return out;
}

StreamActions StreamMachine::relay_bytes(std::string bytes) {
  StreamActions out;
  switch (phase_) {
    case Phase::sending:  // before the opening went out: read once it has
      answers_ += bytes;
      break;
    case Phase::waiting:
      answers_ += bytes;
      read_answers(out);
      break;
    case Phase::open:
      if (local_closed_ || relay_ended_) break;
      to_local_.push(std::move(bytes));
      pump_to_local(out);
      break;
    case Phase::taking:
    case Phase::over:
      break;
  }
  return out;
}

StreamActions StreamMachine::relay_lost(std::string why) {
  StreamActions out;
  switch (phase_) {
    case Phase::sending:
      // The opening may already be on its way while it is being sent: only a
      // send that failed (relay_send_failed) proves it never left.
      if (sending_ || replaced_) {
        fail(out, std::move(why), true);
      } else {
        replaced_ = true;
        answers_.clear();
        phase_ = Phase::taking;
        out.close_relay = true;
        out.take_relay = true;
      }
      break;
    case Phase::waiting:
      fail(out, std::move(why), !transport_okay_);
      break;
    case Phase::open:
      relay_ended_ = true;
      to_relay_.clear();
      out.close_relay = true;
      if (local_closed_)
        finish(out, false);
      else
        pump_to_local(out);
      break;
    case Phase::taking:
    case Phase::over:
      break;
  }
  return out;
}

StreamActions StreamMachine::relay_sent() {
  StreamActions out;
  if (!sending_) return out;
  sending_ = false;
  if (phase_ == Phase::sending) {
    phase_ = Phase::waiting;
    read_answers(out);
  } else if (phase_ == Phase::open) {
    const bool okay_now = zorvane::relay_sent(flow_, in_flight_);
    in_flight_ = 0;
    if (local_closed_) {
      if (to_relay_.empty()) finish(out, false);
    } else if (okay_now && !relay_ended_) {
      out.to_local.push_back({transport::OKAY, our_id_, their_id_});
    }
  }
  return out;
}

StreamActions StreamMachine::relay_send_failed(std::string why) {
  if (phase_ != Phase::sending || !sending_) return relay_lost(std::move(why));
  // Nothing of the opening left: it may go once more, on a fresh connection.
  sending_ = false;
  return relay_lost(std::move(why));
}

StreamActions StreamMachine::local(std::uint32_t command, std::uint32_t arg0, std::string data) {
  StreamActions out;
  // A server that has already dropped its end of a stream names no id of
  // its own in the CLSE it sends.
  const bool addressed = arg0 == their_id_ || (command == transport::CLSE && arg0 == 0);
  if (!addressed || phase_ == Phase::over) return out;
  if (phase_ != Phase::open) {
    // It cannot know our id before our OKAY; a close is still a close.
    if (command == transport::CLSE) finish(out, false);
    return out;
  }
  switch (command) {
    case transport::WRTE: {
      if (local_closed_ || relay_ended_) break;
      const std::size_t size = data.size();
      to_relay_.push(std::move(data));
      if (local_write_queued(flow_, size)) out.to_local.push_back({transport::OKAY, our_id_, their_id_});
      break;
    }
    case transport::OKAY:
      write_in_flight_ = false;
      pump_to_local(out);
      break;
    case transport::CLSE:
      local_closed_ = true;
      to_local_.clear();
      // What it wrote before its close still goes to the remote side.
      if (relay_ended_ || (to_relay_.empty() && !sending_)) finish(out, false);
      break;
    default:
      break;
  }
  return out;
}

StreamActions StreamMachine::deadline(std::string why) {
  StreamActions out;
  if (phase_ == Phase::taking || phase_ == Phase::sending || phase_ == Phase::waiting)
    fail(out, std::move(why), true);
  return out;
}

StreamActions StreamMachine::abort() {
  StreamActions out;
  if (phase_ != Phase::over) finish(out, false);
  return out;
}

std::string StreamMachine::next_for_relay(std::size_t limit) {
  if (sending_) return {};
  if (phase_ == Phase::sending) {
    sending_ = true;
    return opening_;
  }
  if (phase_ != Phase::open || relay_ended_ || to_relay_.empty()) return {};
  std::string piece = to_relay_.take(limit);
  in_flight_ = piece.size();
  sending_ = true;
  return piece;
}

bool StreamMachine::wants_relay_bytes() const {
  switch (phase_) {
    case Phase::sending:
    case Phase::waiting:
      return true;
    case Phase::open:
      return !relay_ended_ && to_local_.size() < STREAM_BUFFER_BYTES;
    case Phase::taking:
    case Phase::over:
      return false;
  }
  return false;
}

void StreamMachine::fail(StreamActions& out, std::string why, bool link) {
  out.to_local.push_back({transport::CLSE, 0, their_id_});
  out.failure = std::move(why);
  out.link_failure = link;
  out.close_relay = true;
  phase_ = Phase::over;
  answers_.clear();
}

void StreamMachine::finish(StreamActions& out, bool tell_local) {
  if (tell_local) out.to_local.push_back({transport::CLSE, our_id_, their_id_});
  out.close_relay = true;
  phase_ = Phase::over;
  to_local_.clear();
  to_relay_.clear();
}

// Two answers: one for the transport, one for the service.
void StreamMachine::read_answers(StreamActions& out) {
  while (phase_ == Phase::waiting) {
    const HostAnswer answer = wire::read_host_answer(answers_, false);
    switch (answer.status) {
      case HostAnswer::Status::incomplete:
        return;
      case HostAnswer::Status::fail:
        fail(out, answer.text, !transport_okay_);
        return;
      case HostAnswer::Status::garbage:
        fail(out, "the remote side answered with something other than OKAY or FAIL", !transport_okay_);
        return;
      case HostAnswer::Status::okay:
        answers_.erase(0, answer.consumed);
        if (!transport_okay_) {
          transport_okay_ = true;
          continue;
        }
        phase_ = Phase::open;
        out.opened = true;
        out.to_local.push_back({transport::OKAY, our_id_, their_id_});
        // The service's first bytes may have come with its OKAY.
        to_local_.push(std::exchange(answers_, {}));
        pump_to_local(out);
        return;
    }
  }
}

// One WRTE in flight toward the local server, as large as it takes; once
// the relay has ended and all it sent is written, the close.
void StreamMachine::pump_to_local(StreamActions& out) {
  if (phase_ != Phase::open || local_closed_ || write_in_flight_) return;
  if (!to_local_.empty()) {
    out.to_local.push_back({transport::WRTE, our_id_, their_id_, to_local_.take(max_payload_)});
    write_in_flight_ = true;
  } else if (relay_ended_) {
    finish(out, true);
  }
}

}  // namespace zorvane
