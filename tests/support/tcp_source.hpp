#pragma once
// A server on a free port of 127.0.0.1 that answers every connection with the
// same bytes and then closes it, as a developer's server answering one request
// does (a bundler handing out a bundle). Runs on a thread of its own, so a
// test can read through a path that ends at it.

#include <cstdint>
#include <memory>
#include <string>

namespace zorvane::test {

class TcpSource {
 public:
  explicit TcpSource(std::string bytes);
  ~TcpSource();
  TcpSource(const TcpSource&) = delete;
  TcpSource& operator=(const TcpSource&) = delete;

  std::uint16_t port() const { return port_; }

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
