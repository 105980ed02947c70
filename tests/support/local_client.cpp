/*
 * Wraps one socket descriptor as a blocking client. connect_local and connect_abstract open the
 * socket and set a receive timeout, so every read gives up after `patience`; on failure they
 * return a client that is not connected(). The send and read methods loop over send and recv,
 * retrying on EINTR. Moves hand the descriptor over, so only one object ever closes it.
 */
#include "support/local_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "support/ports.hpp"

namespace zorvane::test {

LocalClient::LocalClient(LocalClient&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

LocalClient& LocalClient::operator=(LocalClient&& other) noexcept {
  // Swapping hands this object's old descriptor to `other`, whose destructor then closes it.
  std::swap(fd, other.fd);
  return *this;
}

LocalClient::~LocalClient() {
  if (fd >= 0) ::close(fd);
}

bool LocalClient::send_all(const void* data, std::size_t size) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any other error stops the loop, and the caller learns only that not
    // every byte went.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t LocalClient::read_some(void* data, std::size_t size) const {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string LocalClient::read_exactly(std::size_t size) const {
  std::string bytes(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = read_some(bytes.data() + have, size - have);
    // With SO_RCVTIMEO set, a timeout makes recv fail with EAGAIN, so a silent peer ends the loop
    // with a short string instead of a hang.
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

LocalClient::ReadAll LocalClient::read_to_end() const {
  ReadAll all;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = read_some(buffer.data(), buffer.size());
    if (n == 0) return all;
    if (n < 0) {
      all.error = errno;
      return all;
    }
    all.data.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void LocalClient::shutdown_sending() const { ::shutdown(fd, SHUT_WR); }

LocalClient connect_local(std::uint16_t port, std::chrono::seconds patience) {
  LocalClient client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  // On failure the local `client` closes its socket as it goes. A failed socket() gives -1, and
  // connect then fails too.
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return LocalClient();
  const int on = 1;
  ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{.tv_sec = static_cast<time_t>(patience.count()), .tv_usec = 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return client;
}

LocalClient connect_abstract(const std::string& name, std::chrono::seconds patience) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return LocalClient();
  // sun_path[0] stays NUL: the name lives in no file system.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // For a 5-byte name the length is the offset of sun_path plus 6: the leading NUL and the name,
  // with no terminator counted.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  LocalClient client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return LocalClient();
  const timeval limit{.tv_sec = static_cast<time_t>(patience.count()), .tv_usec = 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return client;
}

}  // namespace zorvane::test
