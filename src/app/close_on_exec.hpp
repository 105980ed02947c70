#pragma once
// Sockets that close on exec from the moment they exist. The window's web
// engine starts helper processes of its own, at moments of its own choosing;
// a socket of ours that one of them inherits stays open after we close it
// (127.0.0.1:8765 kept listening, a relay connection kept alive). Asio opens
// and accepts without close-on-exec, and setting it afterwards leaves a
// moment in which a helper can be started.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace zorvane {

// Opens `acceptor` for `protocol` with a close-on-exec socket.
inline boost::system::error_code open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor,
                                                    const boost::asio::ip::tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Accepts the next connection into `socket` (closed), close-on-exec and
// non-blocking from the start. Connections that were aborted before we got
// to them are skipped.
inline boost::asio::awaitable<boost::system::error_code> accept_close_on_exec(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  // Readiness can be stale (the client gave up): accept4 must not block then.
  acceptor.non_blocking(true, ec);
  if (ec) co_return ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return ec;
  for (;;) {
    co_await acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
}

}  // namespace zorvane
