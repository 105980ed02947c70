#pragma once
// A TCP echo server on 127.0.0.1 (a free port), run on a thread of its own for
// the life of the object. Every byte a client sends comes back in order; when a
// client shuts down its sending side, everything still owed is written and then
// the server shuts down its own sending side, so the client reads to the end.
// Serves any number of clients at once. The destructor closes every connection
// and joins the thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorvane::test {

class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
