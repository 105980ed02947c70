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
#include "support/local_client.hpp"
#include "support/mode_runs.hpp"
#include "support/proc_self.hpp"
#include "support/relay_side.hpp"
#include "support/ports.hpp"
#include "support/relay_process.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane::test {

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

// The usual rig: an echo server as the relay's target, the relay, and client
// mode pointed at the relay.
struct EchoRig {
  StoppedRuns stopped;
  TcpEcho echo;
  RelayProcess relay;
  ClientMode client;

  explicit EchoRig(std::vector<std::string> relay_args = {}, WarmUp warm = {})
      : relay(relay_options("127.0.0.1:" + std::to_string(echo.port()), std::move(relay_args))),
        client(stopped, relay.base(), 22000, warm) {}
};

}  // namespace zorvane::test
