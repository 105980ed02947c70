// A wide-area link on loopback: a TCP forwarder that holds every chunk for
// RTT/2 in each direction and charges each new connection one round trip.
// This machine has no netem, and a proxy of our own can say exactly what it
// models.
//
//   delay_proxy --to PORT --rtt-ms MS [--port N] [--queue-bytes N]
//
// Listens on 127.0.0.1:N (0, the default: a free port), prints {"port":N} once
// it listens, and forwards every connection to 127.0.0.1:PORT until killed.
//
// The model, per connection accepted at time A:
//   - the upstream connection is made at A + RTT/2, when the client's SYN
//     would reach the server;
//   - a client byte read at time t leaves at max(t, A + RTT) + RTT/2: a real
//     client could send nothing before its connect returned (the SYN-ACK is
//     back at A + RTT), and each byte then takes half a round trip;
//   - a server byte read at time t reaches the client at t + RTT/2;
//   - an end of stream travels like a byte, after everything before it.
// Connect plus one request and its answer therefore cost two round trips, as
// over a real link. Only delay is modelled: no bandwidth limit, no slow
// start, no loss. --queue-bytes (default 16 MiB per direction) only bounds
// memory: a full queue stops reading, which caps a direction at
// queue-bytes / (RTT/2), far above what the benchmarks move.
//
// One thread, one event loop: each direction is a FIFO of chunks due at
// non-decreasing times, written in order by one writer, so no chunk can
// overtake an earlier one.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t READ_BYTES = 64 * 1024;
constexpr std::size_t WRITE_BATCH_BYTES = 1024 * 1024;

struct Settings {
  std::uint16_t listen_port = 0;
  std::uint16_t target_port = 0;
  Clock::duration rtt{};
  std::size_t queue_bytes = 16 * 1024 * 1024;
};

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;  // empty: the end of the stream
};

// One direction of one connection. The reader waits on `room` while the
// queue is full; the writer waits on `ready` for the next chunk or its due
// time. Both timers serve as wake-ups: a cancel ends the wait early.
struct Direction {
  explicit Direction(const asio::any_io_executor& executor) : ready(executor), room(executor) {}
  std::deque<Chunk> queue;
  std::size_t queued_bytes = 0;
  asio::steady_timer ready;
  asio::steady_timer room;
};

struct Link {
  Link(tcp::socket accepted, const Settings& settings)
      : client(std::move(accepted)),
        server(client.get_executor()),
        up(client.get_executor()),
        down(client.get_executor()),
        accepted_at(Clock::now()),
        settings(settings) {}

  // Either side failing ends the whole connection, as a reset would.
  void close() {
    error_code ignored;
    client.close(ignored);
    server.close(ignored);
    for (Direction* d : {&up, &down}) {
      d->ready.cancel();
      d->room.cancel();
    }
    closed = true;
  }

  tcp::socket client;
  tcp::socket server;
  Direction up;    // client to server
  Direction down;  // server to client
  const Clock::time_point accepted_at;
  const Settings& settings;
  bool closed = false;
};
using LinkPtr = std::shared_ptr<Link>;

awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  error_code ec;
  co_await timer.async_wait(redirect_error(use_awaitable, ec));
}

// Reads from `from` and queues each chunk, due half a round trip after it
// may leave (no earlier than `not_before`).
awaitable<void> read_side(LinkPtr link, tcp::socket& from, Direction& d, Clock::time_point not_before) {
  const auto half = link->settings.rtt / 2;
  for (;;) {
    while (d.queued_bytes >= link->settings.queue_bytes && !link->closed) {
      d.room.expires_at(Clock::time_point::max());
      error_code ec;
      co_await d.room.async_wait(redirect_error(use_awaitable, ec));
    }
    if (link->closed) co_return;
    std::vector<char> bytes(READ_BYTES);
    error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(bytes), redirect_error(use_awaitable, ec));
    if (link->closed) co_return;
    bytes.resize(ec ? 0 : n);
    const bool was_empty = d.queue.empty();
    d.queued_bytes += bytes.size();
    d.queue.push_back({std::max(Clock::now(), not_before) + half, std::move(bytes)});
    if (was_empty) d.ready.cancel();
    if (ec) co_return;  // the end (or a reset) was queued behind the data
  }
}

// Writes each chunk of `d` to `to` once it is due, several at once when
// several are; ends with a half close when the end of the stream comes due.
awaitable<void> write_side(LinkPtr link, tcp::socket& to, Direction& d) {
  std::vector<asio::const_buffer> batch;
  for (;;) {
    if (link->closed) co_return;
    error_code ec;
    if (d.queue.empty()) {
      d.ready.expires_at(Clock::time_point::max());
      co_await d.ready.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    const auto now = Clock::now();
    if (d.queue.front().due > now) {
      d.ready.expires_at(d.queue.front().due);
      co_await d.ready.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    batch.clear();
    std::size_t bytes = 0;
    bool end = false;
    for (const Chunk& c : d.queue) {
      if (c.due > now || bytes >= WRITE_BATCH_BYTES) break;
      if (c.bytes.empty()) {
        end = true;
        break;
      }
      batch.emplace_back(asio::buffer(c.bytes));
      bytes += c.bytes.size();
    }
    if (!batch.empty()) {
      co_await asio::async_write(to, batch, redirect_error(use_awaitable, ec));
      if (ec || link->closed) {
        link->close();
        co_return;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) d.queue.pop_front();
      d.queued_bytes -= bytes;
      d.room.cancel();
    }
    if (end) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

awaitable<void> serve(LinkPtr link) {
  const auto executor = co_await asio::this_coro::executor;
  const Settings& s = link->settings;
  link->client.set_option(tcp::no_delay(true));
  // The client's bytes are taken at once, stamped, and held: they leave no
  // earlier than one round trip after it connected.
  asio::co_spawn(executor, read_side(link, link->client, link->up, link->accepted_at + s.rtt), asio::detached);

  co_await sleep_until(link->accepted_at + s.rtt / 2);
  error_code ec;
  co_await link->server.async_connect({asio::ip::address_v4::loopback(), s.target_port},
                                      redirect_error(use_awaitable, ec));
  if (ec || link->closed) {
    // A refusal travels back to the client like anything else.
    co_await sleep_until(link->accepted_at + s.rtt);
    link->close();
    co_return;
  }
  link->server.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(executor, write_side(link, link->server, link->up), asio::detached);
  asio::co_spawn(executor, read_side(link, link->server, link->down, Clock::time_point{}), asio::detached);
  asio::co_spawn(executor, write_side(link, link->client, link->down), asio::detached);
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, const Settings& settings) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a client that left before the accept finished
    asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<Link>(std::move(socket), settings)),
                   asio::detached);
  }
}

bool parse(int argc, char** argv, Settings& s) {
  bool have_target = false, have_rtt = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const unsigned long long value = std::stoull(argv[i + 1]);
    if (name == "--port" && value <= 65535) {
      s.listen_port = static_cast<std::uint16_t>(value);
    } else if (name == "--to" && value > 0 && value <= 65535) {
      s.target_port = static_cast<std::uint16_t>(value);
      have_target = true;
    } else if (name == "--rtt-ms") {
      s.rtt = std::chrono::milliseconds(value);
      have_rtt = true;
    } else if (name == "--queue-bytes" && value >= READ_BYTES) {
      s.queue_bytes = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && have_target && have_rtt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  bool parsed = false;
  try {
    parsed = parse(argc, argv, settings);
  } catch (const std::exception&) {
  }
  if (!parsed) {
    std::cerr << "usage: delay_proxy --to PORT --rtt-ms MS [--port N] [--queue-bytes N]\n";
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), settings.listen_port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("{\"port\":%u}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, settings), asio::detached);
  io.run();
  return 0;
}
