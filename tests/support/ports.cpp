/*
 * Hands out loopback ports by asking the kernel for them: binding to port 0 makes it choose a free
 * port, which getsockname then reads back. closed_port releases that socket at once.
 * closed_server_port instead tries random ports below the ephemeral range and falls back to
 * closed_port. listen_on_loopback keeps its socket listening, and ListeningPort owns one such
 * socket for its lifetime without ever accepting on it.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace zorvane::test {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Returns 0 on any failure, and callers receive that 0 as the port.
  if (fd < 0) return 0;
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::uint16_t closed_server_port() {
  // Used as the start of the ephemeral range when the sysctl file cannot be read.
  unsigned low = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned high = 0;
    // A malformed file may leave `low` half written, so it is reset to the default.
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  constexpr unsigned FIRST = 10000;
  // Below 10100 the band between 10000 and the range start is too narrow to search, e.g. low =
  // 10050 leaves only 50 ports.
  if (low <= FIRST + 100) return closed_port();
  std::random_device seed;
  std::mt19937 pick(seed());
  // With the default low of 32768, ports are picked from 10000 to 32767.
  std::uniform_int_distribution<unsigned> in_range(FIRST, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const sockaddr_in address = loopback_address(port);
    // A successful bind means the port is free now; closing the socket leaves nothing listening on
    // it.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Reached after 200 ports that were all taken, or after a socket failure.
  return closed_port();
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback_address(port);
  // A closed loopback port refuses the connection, so this returns false.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

int listen_on_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, backlog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    // `port` is written only on success and keeps its old value on failure.
    port = ntohs(address.sin_port);
    return fd;
  }
  ::close(fd);
  return -1;
}

// On failure fd_ is -1 and port_ stays 0.
ListeningPort::ListeningPort() { fd_ = listen_on_loopback(port_); }

ListeningPort::~ListeningPort() {
  // Guards the -1 left by a failed listen_on_loopback.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zorvane::test
