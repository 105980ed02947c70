/*
 * Builds the shared ground for multi-machine tests. Programs get the test's PATH and an optional
 * adb port, and the adb server is found by its command line. The relay keeps its state in a
 * temporary file and is reached from the host and user namespaces through bridges at the program's
 * relay port.
 */
#include "support/two_machines.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace zorvane::test {

AppOptions real_adb_program(std::optional<std::uint16_t> adb_port) {
  AppOptions options;
  const char* path = std::getenv("PATH");
  options.env.emplace_back("PATH", path ? path : "/usr/bin:/bin");
  if (adb_port) options.env.emplace_back("ANDROID_ADB_SERVER_PORT", std::to_string(*adb_port));
  return options;
}

pid_t adb_server_pid(const Netns& ns) {
  for (const pid_t pid : ns.processes()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>());
    // cmdline separates arguments with NULs; the search still finds "fork-server" inside one
    // argument, and the first match wins.
    if (cmdline.find("fork-server") != std::string::npos) return pid;
  }
  return 0;
}

RelayMachines::RelayMachines(std::vector<std::string> relay_args)
    : relay_(relay_ns_, ProductRelayOptions{.state_file = state_.file("ports.json"), .more_args = std::move(relay_args)}),
      host_link_(host_ns_, PROGRAM_RELAY_PORT, relay_ns_, relay_->port()),
      user_link_(user_ns_, PROGRAM_RELAY_PORT, relay_ns_, relay_->port()) {}

}  // namespace zorvane::test
