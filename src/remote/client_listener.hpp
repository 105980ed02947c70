#pragma once
// Client mode: accept local ADB connections on 127.0.0.1:5038 and give each its
// own tunnel through the relay.

#include <cstdint>
#include <string>

#include "app/app_state.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

inline constexpr std::uint16_t CLIENT_PORT = 5038;

// A bound, listening TCP socket (blocking), as a plain descriptor; -1 for none.
struct ListenSocket {
  int fd = -1;
  std::string error;  // why binding failed, when fd == -1
};

// Binds host:port with address reuse and a backlog of 128. Port 0 picks a free
// port (tests).
ListenSocket bind_client_listener(const char* host = "127.0.0.1", std::uint16_t port = CLIENT_PORT);

// Body of the listener thread. Takes ownership of `listen_fd`. Accepts until it
// sees client_running cleared, then closes the socket and ends.
void run_client_listener(int listen_fd, std::uint16_t remote_port, std::string token, AppState state,
                         std::string relay_base = std::string(RELAY_BASE));

// Starts run_client_listener on a detached thread.
void start_client_listener(int listen_fd, std::uint16_t remote_port, std::string token, AppState state,
                           std::string relay_base = std::string(RELAY_BASE));

// Wakes a listener blocked in accept so that it notices the cleared flag at
// once and frees the port (see the .cpp for why this is safe).
void wake_client_listener(int listen_fd_dup);

}  // namespace zorvane
