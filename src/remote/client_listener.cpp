#include "remote/client_listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/event_log.hpp"
#include "remote/client_tunnel.hpp"

namespace zorvane {
namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

struct AddressList {
  addrinfo* head = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

// Out of descriptors or kernel memory: accept fails again at once until some
// connection ends, so give the other threads a moment instead of spinning.
bool is_resource_shortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void start_connection_thread(int stream_fd, std::uint16_t remote_port, const std::string& token,
                             const AppState& state, const std::string& relay_base) {
  try {
    std::thread(client_connection, stream_fd, remote_port, token, state, relay_base).detach();
  } catch (const std::exception&) {
    // No thread for it: the local client sees its connection closed unserved.
    ::close(stream_fd);
  }
}

}  // namespace

ListenSocket bind_client_listener(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddressList addresses;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host, service.c_str(), &hints, &addresses.head); rc != 0)
    return {.error = ::gai_strerror(rc)};

  ListenSocket result{.error = "no address to bind"};
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result.error = errno_text(errno);
      continue;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0)
      return {.fd = fd, .port = bound_port(fd), .error = {}};
    result.error = errno_text(errno);
    ::close(fd);
  }
  return result;
}

void run_client_listener(int listen_fd, std::uint16_t remote_port, std::string token, AppState state,
                         std::string relay_base) {
  for (;;) {
    const int stream_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_error = stream_fd < 0 ? errno : 0;
    // The flag comes first, so that a stop is seen whatever the accept gave.
    if (!state.client_running->load()) {
      if (stream_fd >= 0) ::close(stream_fd);
      ::close(listen_fd);
      return;
    }
    if (stream_fd >= 0) {
      start_connection_thread(stream_fd, remote_port, token, state, relay_base);
      continue;
    }
    // Shut down by wake_client_listener while a new start already set the flag
    // again: this socket no longer listens, so accepting again would spin.
    if (accept_error == EINVAL) {
      ::close(listen_fd);
      return;
    }
    // Not ours to close: the number may already name someone else's descriptor.
    if (accept_error == EBADF || accept_error == ENOTSOCK) return;
    if (is_resource_shortage(accept_error)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool start_client_listener(int listen_fd, std::uint16_t remote_port, std::string token, AppState state,
                           std::string relay_base) {
  try {
    std::thread(run_client_listener, listen_fd, remote_port, std::move(token), std::move(state),
                std::move(relay_base))
        .detach();
    return true;
  } catch (const std::exception&) {
    ::close(listen_fd);
    return false;
  }
}

void wake_client_listener(int listen_fd_dup) {
  if (listen_fd_dup < 0) return;
  // The duplicate shares the socket with the listener's descriptor: shutting it
  // down ends LISTEN for both and fails the pending accept with EINVAL.
  ::shutdown(listen_fd_dup, SHUT_RDWR);
  ::close(listen_fd_dup);
}

StartClientResult start_client_mode(const AppState& state, std::uint16_t remote_port, int& wake_fd,
                                    std::uint16_t local_port, std::string relay_base) {
  const ListenSocket bound = bind_client_listener("127.0.0.1", local_port);
  if (bound.fd < 0) return {.error = bound.error};
  const int dup_fd = ::fcntl(bound.fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    const int code = errno;
    ::close(bound.fd);
    return {.error = errno_text(code)};
  }

  state.client_running->store(true);
  if (!start_client_listener(bound.fd, remote_port, read_token(state), state, std::move(relay_base))) {
    state.client_running->store(false);
    ::close(dup_fd);
    return {.error = "cannot start the listener thread"};
  }
  if (wake_fd >= 0) ::close(wake_fd);
  wake_fd = dup_fd;
  push_log(state, "客户端模式启动，远端端口 " + std::to_string(remote_port) + "，本机 127.0.0.1:" +
                      std::to_string(bound.port));
  return {.started = true, .port = bound.port, .error = {}};
}

void stop_client_mode(const AppState& state, int& wake_fd) {
  state.client_running->store(false);
  wake_client_listener(wake_fd);
  wake_fd = -1;
  push_log(state, "客户端模式停止");
}

}  // namespace zorvane
