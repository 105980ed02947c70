// Server mode follows a real adb server's device list: fake devices are
// attached and detached with `adb connect` and `adb disconnect` on the
// test's own adb server, and the development relay records what the agents
// do. Each scenario is a list of steps; after each step the test waits
// until the relay and the event log show what the step expects. Every adb
// (the test's and server mode's tracker alike) is pointed at the test's
// server through ANDROID_ADB_SERVER_PORT.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "sharing/server_mode.hpp"
#include "support/adb_server.hpp"
#include "support/agent_record.hpp"
#include "support/child_pids.hpp"
#include "support/fake_device_process.hpp"
#include "support/relay_process.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentCounts;
using test::ENDED;
using test::LIVE;
using test::NO_AGENT;
using test::OUTAGE_LINE;
using test::RunRecord;
using test::STOPPED;

// Generous: a busy machine with sanitizers, and the restart scenario waits
// out the tracker's 3 s retry and the 10 s grace period.
constexpr auto DEADLINE = 90s;

enum class Act {
  attach,       // adb connect, waits until the device is listed ready
  attach_both,  // adb connect of devices 0 and 1 back to back, then waits for both
  detach,       // adb disconnect
  drop_link,    // the fake device closes its connection; adb shows it offline and dials again
  restart_adb,  // adb kill-server, then (once the run has noticed) start-server
  start_run,    // server mode on, with the devices attached at that moment
  stop_run,     // server mode off: stop-server
};

RunRecord expect(AgentCounts device0, AgentCounts device1, AgentCounts device2 = NO_AGENT, std::size_t outages = 0) {
  return {{device0, device1, device2}, outages};
}

struct Step {
  Act act;
  std::size_t device;
  RunRecord after;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Scenario> scenarios() {
  const RunRecord nothing = expect(NO_AGENT, NO_AGENT);
  return {
      {"AnAttachedDeviceIsRegistered",
       {{Act::attach, 0, nothing},
        {Act::start_run, 0, expect(LIVE, NO_AGENT)},
        {Act::attach, 1, expect(LIVE, LIVE)}}},
      {"ADetachedDeviceHasItsAgentClosedAndOneLine",
       {{Act::attach, 0, nothing},
        {Act::attach, 1, nothing},
        {Act::start_run, 0, expect(LIVE, LIVE)},
        {Act::detach, 1, expect(LIVE, STOPPED)}}},
      {"AReattachedDeviceIsRegisteredAgainWithOneLiveAgent",
       {{Act::attach, 0, nothing},
        {Act::start_run, 0, expect(LIVE, NO_AGENT)},
        {Act::detach, 0, expect(STOPPED, NO_AGENT)},
        {Act::attach, 0, expect({2, 1, 1}, NO_AGENT)}}},
      {"ADroppedLinkStopsTheAgentAndTheRedialStartsOne",
       {{Act::attach, 0, nothing},
        {Act::start_run, 0, expect(LIVE, NO_AGENT)},
        {Act::drop_link, 0, expect({2, 1, 1}, NO_AGENT)}}},
      {"TwoDevicesAttachedAtOnceAreBothRegistered",
       {{Act::start_run, 0, nothing},
        {Act::attach_both, 0, expect(LIVE, LIVE)}}},
      {"ADeviceAttachedWhileServerModeIsOffIsNotRegistered",
       {{Act::attach, 0, nothing},
        {Act::start_run, 0, expect(LIVE, NO_AGENT)},
        {Act::stop_run, 0, expect(ENDED, NO_AGENT)},
        {Act::attach, 1, expect(ENDED, NO_AGENT)}}},
      {"AnAdbServerRestartKeepsTheAgentOfADeviceAttachedAgain",
       {{Act::attach, 0, nothing},
        {Act::attach, 1, nothing},
        {Act::start_run, 0, expect(LIVE, LIVE)},
        {Act::restart_adb, 0, expect(LIVE, LIVE, NO_AGENT, 1)},
        // Registered from a listing of the restarted server, which lists
        // neither device 0 nor device 1: their agents are kept for now.
        {Act::attach, 2, expect(LIVE, LIVE, LIVE, 1)},
        // Device 0 comes back within the grace period and keeps its first
        // agent; device 1 does not, and its agent is stopped once the grace
        // period has passed.
        {Act::attach, 0, expect(LIVE, STOPPED, LIVE, 1)}}},
      {"StopServerEndsEveryAgentAndTheTracker",
       {{Act::attach, 0, nothing},
        {Act::attach, 1, nothing},
        {Act::start_run, 0, expect(LIVE, LIVE)},
        {Act::stop_run, 0, expect(ENDED, ENDED)}}},
  };
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class Hotplug : public testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  void TearDown() override {
    if (run_) stop_run();
  }

  std::string serial(std::size_t device) const { return devices_.serial(device); }

  RunRecord seen() const { return test::run_record(relay_, state_, {serial(0), serial(1), serial(2)}); }

  // Server mode's tracker: our adb child that is not a command of the test's
  // own (those are waited for before the test goes on).
  std::vector<pid_t> trackers() const {
    std::vector<pid_t> adb_children = test::child_pids({relay_.pid(), devices_.events().pid()});
    std::erase_if(adb_children, [](pid_t pid) { return test::command_of(pid) != "adb"; });
    return adb_children;
  }

  void act(const Step& step) {
    switch (step.act) {
      case Act::attach:
        ASSERT_TRUE(adb_.connect(devices_.port(step.device), devices_.model(step.device)));
        attached_[step.device] = true;
        break;
      case Act::attach_both:
        for (std::size_t i = 0; i < 2; ++i) adb_.adb({"connect", serial(i)});
        for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(adb_.wait_for_state(serial(i), "device"));
        attached_[0] = attached_[1] = true;
        break;
      case Act::detach:
        ASSERT_TRUE(adb_.disconnect(devices_.port(step.device)));
        break;
      case Act::drop_link:
        ASSERT_TRUE(devices_.drop_device(step.device));
        break;
      case Act::restart_adb: {
        const std::size_t before = test::count_log_prefix(state_, OUTAGE_LINE);
        adb_.kill_server();
        ASSERT_TRUE(test::wait_until([&] { return test::count_log_prefix(state_, OUTAGE_LINE) > before; }, DEADLINE))
            << "the run did not notice that its adb server went";
        ASSERT_TRUE(adb_.start_again());
        break;
      }
      case Act::start_run: {
        DeviceList listed;
        for (std::size_t i = 0; i < attached_.size(); ++i)
          if (attached_[i]) listed.push_back({serial(i), devices_.model(i)});
        run_ = start_server_run(listed, "test-token", state_, {.relay = {.base = relay_.base()}});
        ASSERT_TRUE(run_);
        follow_device_list(*run_);
        break;
      }
      case Act::stop_run:
        stop_run();
        break;
    }
  }

  // stop-server, then: the run stopped, and its tracker (seen by pid) killed
  // and reaped with it.
  void stop_run() {
    std::vector<pid_t> running;
    EXPECT_TRUE(test::wait_until([&] { return (running = trackers()).size() == 1; }, DEADLINE))
        << running.size() << " trackers running";
    stop_server_mode(state_, run_.get());
    EXPECT_TRUE(run_->loop.wait_stopped(DEADLINE)) << "the run still had work after its stop";
    run_.reset();
    for (const pid_t pid : running) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "tracker " << pid << " is left";
    EXPECT_EQ(trackers(), std::vector<pid_t>{});
  }

  test::AdbServer adb_;  // first: it goes last, after every adb that might start it again
  test::ScopedEnv env_{test::adb_environment(adb_.port())};
  test::RelayProcess relay_;
  test::FakeDeviceProcess devices_{{.count = 3}};
  AppState state_;
  std::unique_ptr<ServerRun> run_;
  std::array<bool, 3> attached_{};
};

TEST_P(Hotplug, Scenario) {
  const Scenario& scenario = GetParam();
  RunRecord last;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    act(step);
    if (HasFatalFailure()) return;
    RunRecord now;
    EXPECT_TRUE(test::wait_until([&] { return (now = seen()) == step.after; }, DEADLINE))
        << "expected " << step.after << "\n    seen " << now;
    last = step.after;
  }

  // Once the run has stopped and the relay has seen every agent go, nothing
  // was registered, stopped or logged beyond what the steps waited for.
  if (run_) stop_run();
  for (AgentCounts& device : last.devices) device.live = 0;
  RunRecord now;
  EXPECT_TRUE(test::wait_until([&] { return (now = seen()) == last; }, DEADLINE))
      << "expected " << last << "\n    seen " << now;
  for (std::size_t i = 0; i < last.devices.size(); ++i)
    EXPECT_LE(test::most_live_agents(relay_, serial(i)), 1u) << "device " << i << " had two live agents at once";
}

INSTANTIATE_TEST_SUITE_P(ServerMode, Hotplug, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
