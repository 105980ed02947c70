#pragma once
// One stream of the device endpoint, as a state machine: what the local adb
// server, the relay connection and the clock do to it comes in as events,
// and what must be done comes out as actions. The coroutines of
// endpoint_stream only carry bytes and report; every decision is here.
//
// The local server learns our id only from our OKAY. Until then the only
// close it can match is CLSE(0, its id): any other is dropped and its client
// waits for ever. So every way an open can fail (no relay, a FAIL from the
// relay or the remote server, the connection lost, the deadline) ends in
// CLSE(0, their id), and nothing at all is sent once the stream is over.
//
// A relay connection lost before the opening went out may be replaced once;
// once the opening may have reached the device host it never is, since a
// service such as `shell:` would then run twice.
//
// Pure: no I/O, no clock. Used from one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "remote/byte_queue.hpp"
#include "remote/stream_flow.hpp"

namespace zorvane {

// A message for the local adb server.
struct LocalMessage {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::string data{};
  bool operator==(const LocalMessage&) const = default;
};

struct StreamActions {
  std::vector<LocalMessage> to_local;
  bool take_relay = false;   // take a relay connection (again: the one held goes first)
  bool close_relay = false;  // close the relay connection held, if any
  std::string failure{};     // the open failed, with this reason, and the stream is over
  // The failure came before the device host's server accepted the transport:
  // the device host itself may be gone.
  bool link_failure = false;
  bool opened = false;  // the remote side accepted the stream
};

class StreamMachine {
 public:
  enum class Phase {
    taking,   // waiting for a relay connection
    sending,  // a connection is held; the opening has not gone out yet
    waiting,  // the opening went out; the two answers have not come yet
    open,     // bytes flow both ways
    over,
  };

  // `opening`: the requests that open the service remotely, framed;
  // `max_payload`: the largest WRTE the local server takes.
  StreamMachine(std::uint32_t our_id, std::uint32_t their_id, std::string opening, std::uint32_t max_payload);

  StreamActions start();
  StreamActions relay_taken();
  StreamActions relay_unavailable(std::string why);
  StreamActions relay_bytes(std::string bytes);
  // The relay connection ended or failed, whatever the cause.
  StreamActions relay_lost(std::string why);
  // The bytes last handed out by next_for_relay went out, or could not.
  StreamActions relay_sent();
  StreamActions relay_send_failed(std::string why);
  // A message from the local server that names our id as its arg1.
  StreamActions local(std::uint32_t command, std::uint32_t arg0, std::string data);
  // The time for the remote side to accept the stream has passed.
  StreamActions deadline(std::string why);
  // Our side goes (the local connection closed, the run stopped): nothing
  // more is said to the local server.
  StreamActions abort();

  // What goes to the relay next, at most `limit` bytes (the opening whole);
  // empty when nothing may go now. One piece at a time: the next only after
  // relay_sent.
  std::string next_for_relay(std::size_t limit);
  // Room for more of the relay's bytes.
  bool wants_relay_bytes() const;

  Phase phase() const { return phase_; }
  bool over() const { return phase_ == Phase::over; }
  std::uint32_t our_id() const { return our_id_; }
  std::uint32_t their_id() const { return their_id_; }

 private:
  void fail(StreamActions& out, std::string why, bool link);
  void finish(StreamActions& out, bool tell_local);
  void read_answers(StreamActions& out);
  void pump_to_local(StreamActions& out);

  const std::uint32_t our_id_;
  const std::uint32_t their_id_;
  std::string opening_;
  const std::uint32_t max_payload_;
  Phase phase_ = Phase::taking;
  bool replaced_ = false;       // the one replacement of a lost connection is spent
  bool transport_okay_ = false;  // the first answer was OKAY
  std::string answers_;          // the remote side's bytes before the stream opened
  ByteQueue to_local_;
  ByteQueue to_relay_;
  StreamFlow flow_;
  std::size_t in_flight_ = 0;   // bytes handed out for the relay, not yet sent
  bool sending_ = false;
  bool write_in_flight_ = false;  // our WRTE waits for the local server's OKAY
  bool local_closed_ = false;
  bool relay_ended_ = false;
};

}  // namespace zorvane
