#pragma once
// What the load generator and the bench target share: the 16-byte request
// header, the deterministic byte stream both sides can regenerate, SHA-256,
// and blocking socket helpers. Plain POSIX sockets on purpose: the tools that
// measure must cost the same on every path and share no code with the program
// they measure.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// Every connection starts with this header; the target echoes it back before
// anything else, so the client knows the whole path is up before it starts a
// clock.
//   ECHO: echo `length` bytes (ECHO_UNTIL_END: until end of stream).
//   SINK: read `length` bytes, answer with their SHA-256 (upload).
//   SRCE: send `length` bytes of stream(seed) (download).
//   BOTH: send stream(seed ^ DOWN_SEED_MASK) while reading `length` bytes; after
//         both, answer with the SHA-256 of what was read.
// The client ends every exchange, once it has received all it expects, with
// one DONE byte, and the target closes the connection when it reads it (an
// unbounded ECHO echoes it instead). So the far end closes first, as an adb
// server does after answering a host request, yet only after the client has
// everything: a bridge that drops what it still had queued when its target
// closes (websockify does) loses nothing here.
// Host byte order: both ends run on this machine.
struct Header {
  char op[4];
  std::uint32_t seed;
  std::uint64_t length;
};
static_assert(sizeof(Header) == 16);

constexpr char DONE = '.';
constexpr std::uint64_t ECHO_UNTIL_END = ~std::uint64_t{0};
constexpr std::uint32_t DOWN_SEED_MASK = 0x5a5a5a5a;
constexpr std::size_t IO_CHUNK = 64 * 1024;

using Digest = std::array<unsigned char, 32>;

inline std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  Digest finish() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// A seekable pseudo-random byte stream: the 8-byte word at index k is a
// splitmix64 hash of (seed, k), so a shifted, dropped or repeated block
// changes the digest, and generating it costs far less than hashing it.
class Stream {
 public:
  explicit Stream(std::uint32_t seed) : seed_(std::uint64_t(seed) * 0x9e3779b97f4a7c15ull) {}

  // Fills `out` with the next `n` bytes.
  void fill(char* out, std::size_t n) {
    while (n > 0) {
      const std::size_t in_word = offset_ % 8;
      const std::uint64_t word = word_at(offset_ / 8);
      const std::size_t take = std::min<std::size_t>(8 - in_word, n);
      std::memcpy(out, reinterpret_cast<const char*>(&word) + in_word, take);
      out += take;
      n -= take;
      offset_ += take;
    }
  }

 private:
  std::uint64_t word_at(std::uint64_t k) const {
    std::uint64_t z = seed_ + (k + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t seed_;
  std::uint64_t offset_ = 0;
};

inline Digest stream_digest(std::uint32_t seed, std::uint64_t length) {
  Stream stream(seed);
  Sha256 sha;
  std::vector<char> chunk(IO_CHUNK);
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, chunk.size());
    stream.fill(chunk.data(), n);
    sha.update(chunk.data(), n);
    left -= n;
  }
  return sha.finish();
}

[[noreturn]] inline void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A stalled path fails the measurement instead of hanging it.
inline void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_errno("send");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads exactly n bytes; false on a clean end of stream before the first byte
// when `eof_ok`, an exception otherwise.
inline bool read_exact(int fd, void* data, std::size_t n, bool eof_ok = false) {
  char* p = static_cast<char*>(data);
  const std::size_t wanted = n;
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_errno("recv");
    }
    if (r == 0) {
      if (eof_ok && n == wanted) return false;
      throw std::runtime_error("end of stream after " + std::to_string(wanted - n) + " of " +
                               std::to_string(wanted) + " bytes");
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Sends `length` bytes of `stream` in IO_CHUNK writes.
inline void send_stream(int fd, Stream& stream, std::uint64_t length) {
  std::vector<char> chunk(IO_CHUNK);
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, chunk.size());
    stream.fill(chunk.data(), n);
    write_all(fd, chunk.data(), n);
    left -= n;
  }
}

// Reads `length` bytes and returns their digest.
inline Digest receive_digest(int fd, std::uint64_t length) {
  Sha256 sha;
  std::vector<char> chunk(IO_CHUNK);
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t want = std::min<std::uint64_t>(left, chunk.size());
    const ssize_t r = ::recv(fd, chunk.data(), want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_errno("recv");
    }
    if (r == 0)
      throw std::runtime_error("end of stream after " + std::to_string(length - left) + " of " +
                               std::to_string(length) + " bytes");
    sha.update(chunk.data(), static_cast<std::size_t>(r));
    left -= static_cast<std::uint64_t>(r);
  }
  return sha.finish();
}

}  // namespace bench
