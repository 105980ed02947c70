#pragma once
// The built program as a child process of a test, headless (no DISPLAY, no
// WAYLAND_DISPLAY), with a fake adb first on PATH and the test CA as its only
// trust root, so that it reaches the development relay at its built-in
// address, and a settings folder of its own (XDG_CONFIG_HOME) unless the
// test gives one. It owns 127.0.0.1:8765 while it runs: tests using it take the
// fixed_ports lock. The destructor stops it by pid and waits for it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace zorvane::test {

class FakeAdb;

struct AppOptions {
  // Extra NAME=VALUE pairs for the program's environment (they win over ours).
  std::vector<std::pair<std::string, std::string>> env;
  // Wait until the control server answers on 127.0.0.1:8765.
  bool wait_ready = true;
  std::string program = ZORVANE_APP_BIN;  // another build of it, e.g. a package's
};

class AppProcess {
 public:
  // Starts the program; throws std::runtime_error when it cannot be
  // started or, with wait_ready, when it does not come up.
  explicit AppProcess(const FakeAdb& adb, AppOptions options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the program has written to stdout and stderr so far.
  std::string output() const;
  // SIGTERM, then waits; returns the wait status (see WIFEXITED). Idempotent.
  int stop();
  // True once the program has exited by itself (reaps it).
  bool exited();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  TempDir dir_{"zorvane-app"};  // holds the output file
};

}  // namespace zorvane::test
