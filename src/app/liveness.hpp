#pragma once
// When one end of a WebSocket connection speaks up to show that it is alive,
// and when it gives its peer up. Both the application's relay connections and
// the relays' own connections follow it, so that the two ends of a link agree.
//
// With P the ping interval:
// - While a receive is pending, a peer silent for P gets a ping, and a peer
//   silent for 2P is lost. Only time with a receive pending counts: an end
//   that holds its reading back (its local reader is slow, its buffer full)
//   cannot see the peer's frames meanwhile and must not blame the peer.
// - While no receive is pending, the end says something itself once it has
//   sent nothing for P/2: an unsolicited pong, which the peer takes as a sign
//   of life without answering it. A ping would not do: the peer answers pings
//   with its own writes, and those may be stuck behind data this end is not
//   reading.
// Any frame counts: data, ping, pong or close.
//
// Pure: no clock, no I/O; the caller keeps the times and looks every
// liveness_tick.

#include <chrono>

namespace zorvane {

using LivenessClock = std::chrono::steady_clock;

struct Liveness {
  LivenessClock::duration ping_after{};  // zero: not watched
  LivenessClock::time_point heard{};     // the peer's last frame of any kind
  LivenessClock::time_point said{};      // the end of our last frame written
  LivenessClock::time_point pinged{};    // when our last ping went out
  LivenessClock::time_point listening_since{};  // when the pending receive began
  bool listening = false;                       // a receive is pending
};

enum class LivenessStep {
  wait,       // nothing to do now
  ping,       // send a ping
  heartbeat,  // send an unsolicited pong
  lost,       // the peer is gone: end the connection
};

LivenessStep liveness_step(const Liveness& liveness, LivenessClock::time_point now);

// How often to call liveness_step: often enough that a step is at most a
// quarter of P late.
LivenessClock::duration liveness_tick(const Liveness& liveness);

}  // namespace zorvane
