// Server mode's device follower against an `adb` of the test's own on PATH,
// whose `track-devices -l` does what each case scripts, one start of the
// tool after another: end at once, never answer, print what is no listing,
// or print listings. The development relay records what the agents do.
// Shorter retry, first-listing limit and grace period keep the cases quick;
// the rules are the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_log.hpp"
#include "sharing/server_mode.hpp"
#include "support/agent_record.hpp"
#include "support/child_pids.hpp"
#include "support/relay_process.hpp"
#include "support/scoped_env.hpp"
#include "support/tool_dir.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentCounts;
using test::LIVE;
using test::NO_AGENT;
using test::RunRecord;
using test::STOPPED;

constexpr auto DEADLINE = 60s;
const std::vector<std::string> SERIALS = {"dev-A", "dev-B", "dev-C"};

// One listing as the tool prints it: four hex digits of length, then the
// device lines.
std::string listing(const std::vector<std::string>& serials) {
  std::string lines;
  for (const std::string& serial : serials) lines += serial + "\tdevice product:p model:M device:d\n";
  char length[8];
  std::snprintf(length, sizeof length, "%04zx", lines.size());
  return length + lines;
}

// Shell for one start of the tool: print `text` (no quote in it), then wait
// to be killed, as the tool waits for changes. Every start of the tool first
// waits at a gate the test opens once the run's first agents have
// registered, so that a listing finds them registered.
std::string prints(const std::string& text) { return "printf '%s' '" + text + "'\nexec sleep 86400\n"; }
const std::string ENDS_AT_ONCE = "exit 1\n";
const std::string NEVER_ANSWERS = "exec sleep 86400\n";

struct Case {
  const char* name;
  std::vector<std::string> started_with;  // the run's devices at its start
  std::vector<std::string> sessions;      // shell per start of the tool; the last one repeats
  std::size_t starts;                     // wait until the tool has been started this often
  RunRecord expected;  // of dev-A, dev-B and dev-C
  // Long enough for a tool held at the gate to count as answering later.
  std::chrono::milliseconds first_listing_limit = 20s;
};

std::vector<Case> cases() {
  return {
      // The agents keep running through an outage, however the tool fails,
      // and the outage is one line however often the tool is tried again.
      {"AToolThatEndsAtOnceIsAnOutage", {"dev-A"}, {ENDS_AT_ONCE}, 4, {{LIVE, NO_AGENT, NO_AGENT}, 1}},
      {"AToolThatNeverAnswersIsAnOutage", {"dev-A"}, {NEVER_ANSWERS}, 3, {{LIVE, NO_AGENT, NO_AGENT}, 1}, 300ms},
      {"AToolThatPrintsNoListingIsAnOutage", {"dev-A"}, {prints("* daemon not running\n")}, 3,
       {{LIVE, NO_AGENT, NO_AGENT}, 1}},
      // Without an outage, the first listing stops what it does not hold: dev-A
      // is stopped, then comes back with a new agent.
      {"WithoutAnOutageAListingStopsAtOnce", {"dev-A", "dev-C"},
       {prints(listing({"dev-B"}) + listing({"dev-A", "dev-B"}))}, 1, {{{2, 1, 1}, LIVE, STOPPED}, 0}},
      // After an outage the first listing only adds: dev-A, listed again
      // within the grace period, keeps its first agent, and dev-C, still
      // absent when it ends, is stopped then.
      {"AfterAnOutageOnlyWhatIsStillAbsentAfterTheGracePeriodStops", {"dev-A", "dev-C"},
       {ENDS_AT_ONCE, prints(listing({"dev-B"}) + listing({"dev-A", "dev-B"}))}, 2, {{LIVE, LIVE, STOPPED}, 1}},
      {"ASerialListedTwiceGetsOneAgent", {"dev-A"}, {prints(listing({"dev-A", "dev-B", "dev-B"}))}, 1,
       {{LIVE, LIVE, NO_AGENT}, 0}},
      {"ASerialGoneAndBackInOneReadHasOneLiveAgent", {"dev-A"},
       {prints(listing({"dev-A"}) + listing({}) + listing({"dev-A"}))}, 1, {{{2, 1, 1}, NO_AGENT, NO_AGENT}, 0}},
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TrackerOutage : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  void SetUp() override {
    const Case& c = GetParam();
    test::write_file(dir_.file("starts"), "");
    for (std::size_t i = 0; i < c.sessions.size(); ++i)
      test::write_file(dir_.file(i + 1 == c.sessions.size() ? "session-last" : "session-" + std::to_string(i + 1)),
                       c.sessions[i]);
    dir_.add_script("adb",
                     "#!/bin/sh\n"
                     "[ \"$1\" = track-devices ] && [ \"$2\" = -l ] || exit 2\n"
                     "while [ ! -e " + dir_.file("gate-open") + " ]; do sleep 0.01; done\n"
                     "echo >>" + dir_.file("starts") + "; n=$(wc -l <" + dir_.file("starts") + ")\n"
                     "s=" + dir_.file("session-") + "$n; [ -e \"$s\" ] || s=" + dir_.file("session-last") + "\n"
                     ". \"$s\"\n");
    env_.set("PATH", dir_.path_env());
  }

  // One line per start of the tool.
  std::size_t starts() const {
    const std::string lines = test::read_file(dir_.file("starts"));
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }

  RunRecord seen() const { return test::run_record(relay_, state_, SERIALS); }

  test::ToolDir dir_;
  test::ScopedEnv env_;
  test::RelayProcess relay_;
  AppState state_;
};

TEST_P(TrackerOutage, FollowsTheToolAsItBehaves) {
  const Case& c = GetParam();
  DeviceList started_with;
  for (const std::string& serial : c.started_with) started_with.push_back({serial, "M"});
  const ServerRunOptions options{.relay = {.base = relay_.base()},
                                 .times = {.tracker_retry = 100ms, .grace = 1s, .first_listing_limit = c.first_listing_limit}};
  auto run = start_server_run(started_with, "test-token", state_, options);
  ASSERT_TRUE(run);
  follow_device_list(*run);
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const std::string& serial : c.started_with)
          if (test::agent_counts(relay_, state_, serial) != LIVE) return false;
        return true;
      },
      DEADLINE));
  test::write_file(dir_.file("gate-open"), "");

  RunRecord now;
  EXPECT_TRUE(test::wait_until([&] { return starts() >= c.starts && (now = seen()) == c.expected; }, DEADLINE))
      << starts() << " starts of the tool\n    expected " << c.expected << "\n        seen " << now;

  stop_server_run(*run);
  EXPECT_TRUE(run->loop.wait_stopped(DEADLINE)) << "the run still had work after its stop";
  // Every start of the tool was killed and reaped: nothing of ours is left
  // but the relay (once the log's writer has run `date` for the last line).
  wait_log_written(state_);
  EXPECT_EQ(test::child_pids({relay_.pid()}), std::vector<pid_t>{});
  // Nothing registered, stopped or logged beyond what the case waited for.
  RunRecord final_counts = c.expected;
  for (AgentCounts& device : final_counts.devices) device.live = 0;
  EXPECT_TRUE(test::wait_until([&] { return (now = seen()) == final_counts; }, DEADLINE))
      << "expected " << final_counts << "\n    seen " << now;
  for (const std::string& serial : SERIALS)
    EXPECT_LE(test::most_live_agents(relay_, serial), 1u) << serial << " had two live agents at once";
}

INSTANTIATE_TEST_SUITE_P(ServerMode, TrackerOutage, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
