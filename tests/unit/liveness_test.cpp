// When an end of a connection pings, speaks up unasked, or gives its peer up.

#include "app/liveness.hpp"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// Times in seconds from an origin; P is 15 s.
LivenessClock::time_point at(double seconds) {
  return LivenessClock::time_point{} + 1h + std::chrono::duration_cast<LivenessClock::duration>(
                                                std::chrono::duration<double>(seconds));
}

struct Case {
  const char* name;
  bool listening;
  double listening_since;
  double heard;
  double said;
  double pinged;
  double now;
  LivenessStep step;
};

TEST(Liveness, StepsFollowTheSilenceOnlyWhileListening) {
  const Case cases[] = {
      {"heard lately", true, 0, 10, 10, -1, 20, LivenessStep::wait},
      {"quiet for P: a ping", true, 0, 10, 10, -1, 25, LivenessStep::ping},
      {"pinged already in this silence", true, 0, 10, 25, 25, 30, LivenessStep::wait},
      {"a ping from an earlier silence does not count", true, 0, 10, 2, 2, 25, LivenessStep::ping},
      {"quiet for 2P: lost, pinged or not", true, 0, 10, 25, 25, 40, LivenessStep::lost},
      {"lost even without a ping sent", true, 0, 10, 10, -1, 40, LivenessStep::lost},
      {"a frame after the ping starts again", true, 0, 28, 25, 25, 40, LivenessStep::wait},
      // The receive began long after the last frame: only listening time counts.
      {"long held back, listening again for a moment", true, 100, 10, 90, -1, 105, LivenessStep::wait},
      {"held back, then listening for P", true, 100, 10, 90, 50, 115, LivenessStep::ping},
      {"held back, then listening for 2P", true, 100, 10, 115, 115, 130, LivenessStep::lost},
      // Not listening: never lost, however long; says something every P/2.
      {"not listening, said something lately", false, 0, 0, 95, -1, 100, LivenessStep::wait},
      {"not listening, silent for P/2: a heartbeat", false, 0, 0, 92.5, -1, 100, LivenessStep::heartbeat},
      {"not listening for an hour", false, 0, 0, 3595, -1, 3600, LivenessStep::wait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Liveness l;
    l.ping_after = 15s;
    l.listening = c.listening;
    l.listening_since = at(c.listening_since);
    l.heard = at(c.heard);
    l.said = at(c.said);
    l.pinged = at(c.pinged);
    EXPECT_EQ(liveness_step(l, at(c.now)), c.step);
  }
}

TEST(Liveness, OffWatchesNothingAndTheTickIsAQuarterOfP) {
  Liveness off;
  off.listening = true;
  EXPECT_EQ(liveness_step(off, at(1e6)), LivenessStep::wait);
  Liveness on;
  on.ping_after = 15s;
  EXPECT_EQ(liveness_tick(on), 3750ms);
}

}  // namespace
}  // namespace zorvane
