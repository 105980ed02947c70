// Entry point: shared state, the control server on its own thread, then the
// window on the main thread (or, with no display, a headless wait).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "control/control_server.hpp"
#if ZORVANE_WITH_WINDOW
#include "shell/window.hpp"
#endif

namespace {

void run_control_server_thread(zorvane::AppState state) {
  const std::string error = zorvane::run_control_server(std::move(state));
  // One write for the whole line: stderr is unbuffered, and a reader must
  // never see the prefix without its reason.
  if (!error.empty()) std::cerr << ("local ui error:" + error + "\n") << std::flush;
}

// No display: serve the page until SIGINT or SIGTERM, then exit 0.
int run_headless() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

// Ends the process at once, as closing the window should: agents, tunnels and
// the listener are still running, and the exit-time clean-up of libraries
// (OpenSSL's among them) and of statics would pull state from under them.
[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread inherits this mask, so that without a display only sigwait sees
  // the stop signals; the window unblocks them on the main thread, where they
  // keep their usual effect.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zorvane::AppState state;
  try {
    std::thread(run_control_server_thread, state).detach();
  } catch (const std::exception& e) {
    std::cerr << "zorvane: cannot start the control server thread: " << e.what() << std::endl;
    std::abort();
  }

#if ZORVANE_WITH_WINDOW
  if (const std::optional<int> status = zorvane::run_window()) exit_now(*status);
#endif
  std::cerr << "zorvane: no display; the control page is at http://127.0.0.1:8765" << std::endl;
  exit_now(run_headless());
}
