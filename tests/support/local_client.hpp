#pragma once
// A blocking TCP client of a listener on 127.0.0.1, for tests that play a
// local program (an adb client, a browser) by hand.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvane::test {

struct LocalClient {
  int fd = -1;
  LocalClient() = default;
  explicit LocalClient(int f) : fd(f) {}
  LocalClient(LocalClient&& other) noexcept;
  LocalClient& operator=(LocalClient&& other) noexcept;
  ~LocalClient();
  bool connected() const { return fd >= 0; }

  bool send_all(const void* data, std::size_t size) const;
  bool send_all(const std::string& data) const { return send_all(data.data(), data.size()); }

  // Bytes read, 0 at end of stream, -1 on error.
  ssize_t read_some(void* data, std::size_t size) const;

  // Reads until `size` bytes have come; fewer when the stream ends, fails or
  // nothing comes in time.
  std::string read_exactly(std::size_t size) const;

  // Reads until the peer ends the stream or the read fails.
  struct ReadAll {
    std::string data;
    int error = 0;  // 0: the stream ended cleanly; else errno (EAGAIN: nothing came in time)
  };
  ReadAll read_to_end() const;

  void shutdown_sending() const;
};

// Connects to 127.0.0.1:port with TCP_NODELAY; not connected() when refused.
// A read waits at most `patience`, so a peer that wrongly stays open fails the
// test instead of hanging it.
LocalClient connect_local(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(30));

// The same for an abstract Unix socket (`name` without its leading NUL), as
// a device's localabstract: sockets are.
LocalClient connect_abstract(const std::string& name, std::chrono::seconds patience = std::chrono::seconds(30));

}  // namespace zorvane::test
