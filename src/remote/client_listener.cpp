/*
 * Binds client mode's listening socket and runs the loop that accepts local connections on it.
 * bind_client_listener resolves the host with a numeric service and tries each resolved address in
 * order. It returns the first one that binds and listens, with the port read back from the kernel,
 * or else the error of the last address it tried. accept_local_connections runs as a coroutine on
 * the run's loop and gives each accepted socket its own client_tunnel coroutine on the same
 * executor. The stop signal ends the pending accept by closing the acceptor.
 */
#include "remote/client_listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "app/close_on_exec.hpp"
#include "app/run_loop.hpp"
#include "remote/client_tunnel.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string errno_text(int code) { return std::system_category().message(code); }

// Reads back the port the kernel chose, so a request for port 0 reports the real one; 0 when
// getsockname fails or the family is neither IPv4 nor IPv6.
std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Owns getaddrinfo's list so that every return path of bind_client_listener frees it; copying is
// deleted so it is freed exactly once.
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
// connection ends, so give the tunnels a moment instead of spinning.
bool is_resource_shortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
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
    return {.error = {ErrorKind::plain, ::gai_strerror(rc)}};

  // Stays "no address to bind" only when the list is empty; each failing address overwrites it, so
  // the error returned is the last address's.
  ListenSocket result{.error = {ErrorKind::plain, "no address to bind"}};
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result.error = {ErrorKind::plain, errno_text(errno)};
      continue;
    }
    const int on = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
    // TIME_WAIT. On success the open descriptor goes to the caller; on any failure it is closed
    // before the next address is tried.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0)
      return {.fd = fd, .port = bound_port(fd), .error = {}};
    // errno is read before close, which could overwrite it.
    result.error = {ErrorKind::plain, errno_text(errno)};
    ::close(fd);
  }
  return result;
}

asio::awaitable<void> accept_local_connections(tcp::acceptor& acceptor, RelayPoolPtr relays, StopSignalPtr stop,
                                               AppState state, StopSignalPtr cut) {
  const auto executor = co_await asio::this_coro::executor;
  // Lives as long as the coroutine frame; closing the acceptor makes the pending accept complete
  // with an error, which the check below turns into co_return.
  const StopRegistration close_at_stop = stop->on_stop([&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  while (!stop->stopped()) {
    tcp::socket local(executor);
    const boost::system::error_code ec = co_await accept_close_on_exec(acceptor, local);
    if (!ec) {
      // Each tunnel runs detached on the same executor, and the loop goes straight back to
      // accepting.
      asio::co_spawn(executor, client_tunnel(relays, std::move(local), state, cut), rethrow_failure);
      continue;
    }
    // Closed or shut down by the stop (EINVAL once it no longer listens).
    if (!acceptor.is_open() || ec == asio::error::operation_aborted || ec == asio::error::invalid_argument ||
        ec == asio::error::bad_descriptor)
      co_return;
    // Any other accept error is skipped, and the loop tries again at once.
    if (!is_resource_shortage(ec.value())) continue;
    // False when the stop fires during the 50 ms wait.
    const bool go_on = co_await stop->pause(std::chrono::milliseconds(50));
    if (!go_on) co_return;
  }
}

}  // namespace zorvane
