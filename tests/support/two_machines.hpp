#pragma once
// What the tests of several machines stand on: a relay machine, a device host
// and a user, each a network namespace, the latter two reaching the relay only
// through bridges at the port the program's built-in relay address points to.
// A test's fixture derives from RelayMachines and adds its devices, adb
// servers and programs, which then go before the links and the relay.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/netns.hpp"
#include "support/netns_bridge.hpp"
#include "support/product_relay_process.hpp"
#include "support/temp_dir.hpp"

namespace zorvane::test {

// Where the program's built-in relay address points.
inline constexpr std::uint16_t PROGRAM_RELAY_PORT = 8443;
// Each look at a program's page runs its device listing: look at a pace.
inline constexpr std::chrono::milliseconds PAGE_POLL{250};

// The whole program with the real adb first on PATH, pointed at the adb
// server of its own machine (none: adb's own default).
AppOptions real_adb_program(std::optional<std::uint16_t> adb_port);

// The pid of the adb server running in `ns`; 0 when none.
pid_t adb_server_pid(const Netns& ns);

class RelayMachines : public testing::Test {
 protected:
  // `relay_args`: more options for the relay, e.g. {"--carry-ping-seconds", "2"}.
  explicit RelayMachines(std::vector<std::string> relay_args = {});

  // Declared in the order things are built; each goes before what it stands on.
  Netns relay_ns_{"relay"};
  Netns host_ns_{"device host"};
  Netns user_ns_{"user"};
  TempDir state_;
  InNetns<ProductRelayProcess> relay_;
  NetnsBridge host_link_;
  NetnsBridge user_link_;
  FakeAdb no_fake_adb_;  // the programs get the real adb; see real_adb_program
};

}  // namespace zorvane::test
