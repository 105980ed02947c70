#pragma once
// Client mode: accept local ADB connections on 127.0.0.1:5038 and give each its
// own tunnel through the relay.
//
// Ownership of the listening socket: start_client_mode binds it and hands the
// descriptor to the listener thread, which alone accepts on it and closes it
// when it ends. The caller (the control server) keeps only a duplicate, the
// wake descriptor, whose one use is stop_client_mode: shutting the shared
// socket down takes it out of LISTEN at once (the port can be bound again
// straight away) and makes the blocked accept fail, so the listener ends
// without waiting for one more local connection.

#include <cstdint>
#include <string>

#include "app/app_state.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

inline constexpr std::uint16_t CLIENT_PORT = 5038;

// A bound, listening TCP socket (blocking), as a plain descriptor; -1 for none.
struct ListenSocket {
  int fd = -1;
  std::uint16_t port = 0;  // the port actually bound (what port 0 picked)
  std::string error;       // why binding failed, when fd == -1
};

// Binds host:port with address reuse and a backlog of 128, trying each address
// the pair resolves to. Port 0 picks a free port (tests). The descriptor is
// close-on-exec, so an adb server started later never inherits it.
ListenSocket bind_client_listener(const char* host = "127.0.0.1", std::uint16_t port = CLIENT_PORT);

// Body of the listener thread. Takes ownership of `listen_fd`. Accepts until it
// sees client_running cleared or the socket shut down (wake_client_listener),
// then closes the socket and ends. Connections already handed on are not
// touched.
void run_client_listener(int listen_fd, std::uint16_t remote_port, std::string token, AppState state,
                         std::string relay_base = std::string(RELAY_BASE));

// Starts run_client_listener on a detached thread. False (and `listen_fd`
// closed) when the thread cannot be created.
bool start_client_listener(int listen_fd, std::uint16_t remote_port, std::string token, AppState state,
                           std::string relay_base = std::string(RELAY_BASE));

// Shuts the listening socket down through its duplicate and closes the
// duplicate. Call after clearing client_running. -1 is ignored.
void wake_client_listener(int listen_fd_dup);

struct StartClientResult {
  bool started = false;
  std::uint16_t port = 0;  // the local port now listened on, when started
  std::string error;       // the bind error text, when not started
};

// The start-client action after its token and "already running" handling:
// binds 127.0.0.1:`local_port`; on failure returns the error and changes
// nothing. Otherwise sets client_running, logs the start line, stores the
// wake descriptor in `wake_fd` (closing any older one) and starts the listener
// with a copy of the current token. Control-server thread only.
StartClientResult start_client_mode(const AppState& state, std::uint16_t remote_port, int& wake_fd,
                                    std::uint16_t local_port = CLIENT_PORT,
                                    std::string relay_base = std::string(RELAY_BASE));

// The stop-client action: clears client_running, logs "客户端模式停止" and wakes
// the listener through `wake_fd`, which is closed and set to -1. Safe to call
// while client mode is off. Control-server thread only.
void stop_client_mode(const AppState& state, int& wake_fd);

}  // namespace zorvane
