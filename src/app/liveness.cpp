#include "app/liveness.hpp"

#include <algorithm>

namespace zorvane {

LivenessStep liveness_step(const Liveness& l, LivenessClock::time_point now) {
  if (l.ping_after <= LivenessClock::duration::zero()) return LivenessStep::wait;
  if (!l.listening) return now - l.said >= l.ping_after / 2 ? LivenessStep::heartbeat : LivenessStep::wait;
  // Silence before this receive began is not the peer's: we were not listening.
  const auto quiet_since = std::max(l.heard, l.listening_since);
  const auto quiet = now - quiet_since;
  if (quiet >= 2 * l.ping_after) return LivenessStep::lost;
  // One ping per silence: the next comes only after something was heard.
  if (quiet >= l.ping_after && l.pinged < quiet_since) return LivenessStep::ping;
  return LivenessStep::wait;
}

LivenessClock::duration liveness_tick(const Liveness& l) {
  return std::max<LivenessClock::duration>(l.ping_after / 4, std::chrono::milliseconds(10));
}

}  // namespace zorvane
