/*
 * Serves a fixed byte string over loopback from a single thread that accepts one connection at a
 * time, writes the whole string and closes the connection. Other clients wait in the listen
 * backlog until the current one is done. The destructor shuts the listener down to stop accept4,
 * joins the thread, and only then closes the descriptor.
 */
#include "support/tcp_source.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zorvane::test {

struct TcpSource::State {
  std::string bytes;
  int listener = -1;
  std::thread thread;
};

namespace {

void answer(const std::string& bytes, int fd) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // With MSG_NOSIGNAL, a peer that has gone away yields an error instead of SIGPIPE. The loop
    // then stops and the connection is closed early.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

TcpSource::TcpSource(std::string bytes) : state_(std::make_unique<State>()) {
  state_->bytes = std::move(bytes);
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address leaves the port at 0, so the kernel picks one and getsockname reports it.
  if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("TcpSource: no listener");
  port_ = ntohs(address.sin_port);
  state_->thread = std::thread([state = state_.get()] {
    for (;;) {
      const int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept error ends the thread, not only the one caused by the destructor's shutdown.
      if (fd < 0) return;  // shut down: the test is done with it
      answer(state->bytes, fd);
    }
  });
}

TcpSource::~TcpSource() {
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->thread.join();
  ::close(state_->listener);
}

}  // namespace zorvane::test
