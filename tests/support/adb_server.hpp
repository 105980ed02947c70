#pragma once
// A real adb server of the test's own, on a spare loopback port: started with
// `adb -P PORT start-server` and stopped by that port (`adb -P PORT
// kill-server`) when the object goes. Never the default server on 5037. Every
// client command names host and port (`adb -H 127.0.0.1 -P PORT ...`), so a
// server that has died is reported, not silently started again.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "support/ports.hpp"

namespace zorvane::test {

// `adb -H 127.0.0.1 -P PORT ARGS...`: any server-like endpoint on loopback
// (an adb server, or client mode's listener in front of one).
ChildOutput adb_at(std::uint16_t port, const std::vector<std::string>& args);

// One line of `adb devices -l`: serial, state ("device", "offline", ...) and
// the key:value words after it (product, model, device, transport_id).
struct ListedDevice {
  std::string serial;
  std::string state;
  std::map<std::string, std::string> details;
};
std::vector<ListedDevice> parse_long_listing(std::string_view adb_stdout);

// The environment that points every `adb` the test process starts (and
// through it, server mode's tracker) at the server on `port`, for a
// ScopedEnv: ANDROID_ADB_SERVER_PORT set, the variables that would win over
// it unset.
std::vector<std::pair<std::string, std::optional<std::string>>> adb_environment(std::uint16_t port);

class AdbServer {
 public:
  // Throws std::runtime_error, with adb's output, when the server does not start.
  AdbServer();
  ~AdbServer();
  AdbServer(const AdbServer&) = delete;
  AdbServer& operator=(const AdbServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", for a relay's --target.
  std::string address() const;

  ChildOutput adb(const std::vector<std::string>& args) const { return adb_at(port_, args); }

  // This server's `devices -l` entry for `serial`; nothing when not listed.
  std::optional<ListedDevice> find_device(const std::string& serial) const;

  // `adb connect 127.0.0.1:DEVICE_PORT`, then waits until `devices -l` lists
  // the device as ready with `model`.
  testing::AssertionResult connect(std::uint16_t device_port, const std::string& model,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // `adb disconnect 127.0.0.1:DEVICE_PORT`, then waits until the device is no
  // longer listed.
  testing::AssertionResult disconnect(std::uint16_t device_port,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The process serving this port (the one `start-server` forked); 0 when
  // none does. A server that aborts and is started again has another.
  pid_t pid() const;

  // `adb -P PORT kill-server`: the server goes, as when a user kills it.
  void kill_server() const;
  // `adb -P PORT start-server` after kill_server. Another adb pointed at the
  // port (server mode's tracker) may start it first; either way it answers
  // afterwards, or this fails.
  testing::AssertionResult start_again() const;

  // Waits until `devices -l` shows `serial` in `state`; an empty state waits
  // for it to be gone.
  testing::AssertionResult wait_for_state(const std::string& serial, const std::string& state,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
