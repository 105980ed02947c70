// The far end of every benchmark path: an echo, sink and source server on
// loopback. Usage: bench_target [--port N]  (0, the default, picks a free port)
// Prints {"port":N} on stdout once it listens; runs until killed. One thread
// per connection, two for BOTH, so that hundreds of tunnels run side by side.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "bench_io.hpp"

namespace {

using namespace bench;

// Every exchange ends with this side closing once the client has said DONE;
// only an unbounded ECHO waits for the client to close first.
void serve(Fd connection) {
  const int fd = connection.get();
  set_no_delay(fd);
  set_timeouts(fd, 120);
  Header header{};
  if (!read_exact(fd, &header, sizeof header, true)) return;
  write_all(fd, &header, sizeof header);
  const std::string op(header.op, 4);
  if (op == "ECHO") {
    std::vector<char> chunk(IO_CHUNK);
    for (std::uint64_t left = header.length; left > 0;) {
      const ssize_t r = ::recv(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      write_all(fd, chunk.data(), static_cast<std::size_t>(r));
      if (header.length != ECHO_UNTIL_END) left -= static_cast<std::uint64_t>(r);
    }
  } else if (op == "SINK") {
    const Digest d = receive_digest(fd, header.length);
    write_all(fd, d.data(), d.size());
  } else if (op == "SRCE") {
    Stream stream(header.seed);
    send_stream(fd, stream, header.length);
  } else if (op == "BOTH") {
    std::exception_ptr send_failure;
    std::thread sender([&] {
      try {
        Stream stream(header.seed ^ DOWN_SEED_MASK);
        send_stream(fd, stream, header.length);
      } catch (...) {
        send_failure = std::current_exception();
      }
    });
    Digest d{};
    std::exception_ptr receive_failure;
    try {
      d = receive_digest(fd, header.length);
    } catch (...) {
      receive_failure = std::current_exception();
      ::shutdown(fd, SHUT_RDWR);
    }
    sender.join();
    if (receive_failure) std::rethrow_exception(receive_failure);
    if (send_failure) std::rethrow_exception(send_failure);
    write_all(fd, d.data(), d.size());
  }
  char done = 0;
  (void)::recv(fd, &done, 1, 0);
}

void serve_logged(Fd connection) {
  try {
    serve(std::move(connection));
  } catch (const std::exception& e) {
    std::cerr << "bench_target: " << e.what() << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  unsigned port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::cerr << "usage: bench_target [--port N]\n";
      return 2;
    }
  }
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) fail_errno("socket");
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail_errno("bind");
  if (::listen(listener.get(), 1024) != 0) fail_errno("listen");
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("{\"port\":%u}\n", ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail_errno("accept");
    }
    std::thread(serve_logged, Fd(fd)).detach();
  }
}
