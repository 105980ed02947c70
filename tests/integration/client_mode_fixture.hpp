#pragma once
// Shared pieces of the client-mode tests: a blocking local client of the
// listener, seeded byte streams with their SHA-256, and the usual rig.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/mode_runs.hpp"
#include "support/ports.hpp"
#include "support/relay_process.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane::test {

// A blocking TCP client socket on loopback.
struct LocalClient {
  int fd = -1;
  LocalClient() = default;
  explicit LocalClient(int f) : fd(f) {}
  LocalClient(LocalClient&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  LocalClient& operator=(LocalClient&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~LocalClient() {
    if (fd >= 0) ::close(fd);
  }
  bool connected() const { return fd >= 0; }

  bool send_all(const void* data, std::size_t size) const {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_all(const std::string& data) const { return send_all(data.data(), data.size()); }

  // Bytes read, 0 at end of stream, -1 on error.
  ssize_t read_some(void* data, std::size_t size) const {
    for (;;) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Reads until the peer ends the stream or the read fails.
  struct ReadAll {
    std::string data;
    int error = 0;  // 0: the stream ended cleanly; else errno (EAGAIN: nothing came in time)
  };
  ReadAll read_to_end() const {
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

  void shutdown_sending() const { ::shutdown(fd, SHUT_WR); }
};

// Connects to 127.0.0.1:port; not connected() when refused.
inline LocalClient connect_local(std::uint16_t port) {
  LocalClient client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return LocalClient();
  const int on = 1;
  ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A tunnel that wrongly stays open fails the test instead of hanging it.
  const timeval patience{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return client;
}

// Incremental SHA-256 (OpenSSL EVP), as lower-case hex.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

inline std::string sha256_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 sha;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    sha.update(block.data(), static_cast<std::size_t>(in.gcount()));
  return sha.hex();
}

// Pseudo-random bytes from a seed, produced block by block.
class SeededBytes {
 public:
  explicit SeededBytes(std::uint64_t seed) : engine_(seed) {}
  void fill(char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t word = engine_();
      for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<char>(word >> (8 * j));
    }
  }

 private:
  std::mt19937_64 engine_;
};

struct StreamResult {
  std::size_t sent = 0;
  std::size_t received = 0;
  std::string sent_sha;
  std::string received_sha;
};

// Sends `total` seeded bytes on `client` from a second thread while reading
// back `total` bytes (or until the stream ends), hashing both sides. With
// `half_close`, the sending side is shut down once everything is sent.
inline StreamResult stream_through(const LocalClient& client, std::size_t total, std::uint64_t seed,
                                   bool half_close = false) {
  StreamResult result;
  std::thread sender([&] {
    SeededBytes bytes(seed);
    Sha256 sha;
    std::vector<char> block(64 * 1024);
    while (result.sent < total) {
      const std::size_t n = std::min(block.size(), total - result.sent);
      bytes.fill(block.data(), n);
      sha.update(block.data(), n);
      if (!client.send_all(block.data(), n)) break;
      result.sent += n;
    }
    if (half_close) client.shutdown_sending();
    result.sent_sha = sha.hex();
  });
  Sha256 sha;
  std::vector<char> block(64 * 1024);
  while (result.received < total) {
    const ssize_t n = client.read_some(block.data(), std::min(block.size(), total - result.received));
    if (n <= 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
    result.received += static_cast<std::size_t>(n);
  }
  result.received_sha = sha.hex();
  sender.join();
  return result;
}

inline std::size_t count_entries(const char* directory) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// What this process's descriptors are, for a failure message: "socket 14,
// pipe 3, anon_inode:[eventpoll] 2, /dev/null 1".
inline std::string describe_descriptors() {
  std::map<std::string, int> kinds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      std::string kind = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
      if (const auto bracket = kind.find(":["); bracket != std::string::npos && !kind.starts_with("anon_inode"))
        kind.resize(bracket);
      ++kinds[kind];
    }
    ::closedir(dir);
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  return out;
}

// The usual rig: an echo server as the relay's target, the relay, and client
// mode pointed at the relay.
struct EchoRig {
  StoppedRuns stopped;
  TcpEcho echo;
  RelayProcess relay;
  ClientMode client;

  explicit EchoRig(std::vector<std::string> relay_args = {}, WarmSettings warm = {})
      : relay(relay_options("127.0.0.1:" + std::to_string(echo.port()), std::move(relay_args))),
        client(stopped, relay.base(), 22000, warm) {}
};

// Client mode's connections as the relay's record shows them.
struct RelaySide {
  std::vector<long long> opened;  // adb-client connections, in the order they opened
  std::set<long long> open;       // ... of which still open
  std::set<long long> carrying;   // ... that sent at least one message
};

inline RelaySide relay_side(const RelayProcess& relay) {
  RelaySide side;
  for (const nlohmann::json& event : relay.events()) {
    const long long id = event.value("id", -1LL);
    const std::string name = event.value("event", "");
    if (relay_event("open", {{"role", "adb-client"}})(event)) {
      side.opened.push_back(id);
      side.open.insert(id);
    } else if (name == "closed") {
      side.open.erase(id);
    } else if (name == "message") {
      side.carrying.insert(id);
    }
  }
  return side;
}

// Connections client mode holds ready, as the relay sees them: open and
// nothing sent on them yet.
inline std::size_t idle_at_relay(const RelayProcess& relay) {
  const RelaySide side = relay_side(relay);
  std::size_t n = 0;
  for (const long long id : side.open) n += side.carrying.count(id) == 0 ? 1 : 0;
  return n;
}

}  // namespace zorvane::test
