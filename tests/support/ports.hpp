#pragma once
// Loopback ports for tests.

#include <netinet/in.h>

#include <cstdint>

namespace zorvane::test {

// 127.0.0.1:`port` for the socket calls (bind, connect).
sockaddr_in loopback_address(std::uint16_t port);

// A port on which nothing listens: bound to a free port, then let go.
std::uint16_t closed_port();

// A closed port for a server that a client probes before it starts (adb's
// start-server): below the kernel's ephemeral range, so the probe's own
// source port can never be that port, which would connect the probe to
// itself and read back its own request.
std::uint16_t closed_server_port();

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool port_accepts(std::uint16_t port);

// A close-on-exec socket listening on 127.0.0.1 at a free port, which goes to
// `port`; -1 when none could be had.
int listen_on_loopback(std::uint16_t& port, int backlog = 16);

// A port that listens and never accepts: the kernel completes TCP
// connections, and the peer then waits for an answer that never comes.
class ListeningPort {
 public:
  ListeningPort();
  ~ListeningPort();
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
