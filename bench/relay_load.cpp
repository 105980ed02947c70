// Load for zorvane-relay over its own protocol (WebSocket over TLS), for the
// bench's relay section. Each mode prints JSON lines on stdout.
//
//   relay_load register    --port P --tokens T1,T2,.. --count N [--parallel K]
//       N devices register (agent connection, register message, wait for the
//       register-ack), K at a time, device i with token i mod the count of
//       tokens. Prints {"registered":N,...}, then keeps every agent connection
//       open (a read pending, so pings are answered) until a line or the end
//       of stdin, and prints how many the relay ended meanwhile.
//   relay_load device-host --port P --token T --devices D --target-port TP
//       A device host: registers D devices, keeps the ready data connections
//       the relay asks for, and carries every client the relay pairs with
//       them to 127.0.0.1:TP (bench_target), as server mode carries to adb.
//       Prints {"ports":[...]} once all are registered; runs until stopped.
//   relay_load clients     --port P --token T --remote-ports A,B,.. --conns C --bytes N [--seed S]
//       C client connections at once, spread over the ports, each sending N
//       bytes through to bench_target's ECHO and checking what comes back.
//   relay_load bulk        --port P --token T --remote-port R --bytes N [--seed S]
//   relay_load grants      --port P --token T --devices D --per-device G --tries N
//       registers D devices and makes G grants for each over their agent
//       connections (each answer comes after the relay wrote its state file),
//       then, on one more device, N times: a client by grant paired with a
//       ready data connection that streams to it, the grant revoked, and the
//       time until the client's connection has ended. Prints one line, then
//       holds every grant until a line on stdin.
//       One client connection uploads N bytes to bench_target's SINK: MB/s.
//
// Every carried message is at most 16 KiB, as the program's own tunnels send.
// The relay's certificate is not verified: the bench measures, it does not
// trust. A watchdog (--timeout-s, default 600) fails a run that hangs.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "bench_io.hpp"
#include "wire/grant_messages.hpp"
#include "wire/relay_protocol.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Wss = websocket::stream<asio::ssl::stream<tcp::socket>>;

constexpr std::size_t MESSAGE_BYTES = 16384;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void print(const json& line) {
  std::cout << line.dump() << "\n" << std::flush;
}

struct Args {
  std::string mode;
  std::map<std::string, std::string> named;

  std::string text(const std::string& name, std::string fallback = {}) const {
    const auto it = named.find(name);
    if (it != named.end()) return it->second;
    if (fallback.empty()) throw std::runtime_error("missing --" + name);
    return fallback;
  }
  std::uint64_t number(const std::string& name, std::uint64_t fallback = ~std::uint64_t{0}) const {
    const auto it = named.find(name);
    if (it != named.end()) return std::stoull(it->second);
    if (fallback == ~std::uint64_t{0}) throw std::runtime_error("missing --" + name);
    return fallback;
  }
};

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Where the relay is and how to reach it; shared by every connection of a run.
struct RelayEndpoint {
  tcp::endpoint endpoint;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

// TCP, TLS and the WebSocket upgrade; nullptr with `error` set on failure.
awaitable<std::unique_ptr<Wss>> open_wss(RelayEndpoint& relay, std::string path, std::string& error) {
  auto ws = std::make_unique<Wss>(co_await asio::this_coro::executor, relay.tls);
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(*ws);
  co_await socket.async_connect(relay.endpoint, redirect_error(use_awaitable, ec));
  if (ec) {
    error = "connect: " + ec.message();
    co_return nullptr;
  }
  socket.set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
  if (ec) {
    error = "TLS: " + ec.message();
    co_return nullptr;
  }
  // One write is one frame, as the program's own client sends them.
  ws->auto_fragment(false);
  ws->write_buffer_bytes(64 * 1024);
  ws->read_message_max(2 << 20);
  co_await ws->async_handshake("localhost", path, redirect_error(use_awaitable, ec));
  if (ec) {
    error = "upgrade: " + ec.message();
    co_return nullptr;
  }
  co_return ws;
}

awaitable<bool> send_text(Wss& ws, const std::string& text) {  // text: a named local, never a temporary
  beast::error_code ec;
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), redirect_error(use_awaitable, ec));
  co_return !ec;
}

// The next text message on an agent connection, as the device host reads
// it; an empty one on errors (`ec` set).
awaitable<zorvane::wire::AgentMessage> next_agent_message(Wss& ws, beast::error_code& ec) {
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) co_return zorvane::wire::AgentMessage{};
    if (ws.got_text()) co_return zorvane::wire::parse_agent_message(beast::buffers_to_string(buffer.data()));
  }
}

// Reads until the connection ends, answering pings on the way.
awaitable<beast::error_code> read_until_end(Wss& ws) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  while (!ec) {
    co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
    buffer.clear();
  }
  co_return ec;
}

// ---- register ------------------------------------------------------------

struct Registrations {
  RelayEndpoint& relay;
  std::vector<std::string> tokens{};
  std::size_t count = 0;
  std::size_t next = 0;
  std::vector<double> us{};
  std::size_t failed = 0;
  std::string first_error{};
  std::size_t ended = 0;  // agent connections the relay closed while held
  bool stopping = false;
};

std::string bench_device(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "bench-%05zu", i);
  return name;
}

awaitable<void> hold(Registrations& r, std::unique_ptr<Wss> ws) {
  co_await read_until_end(*ws);
  if (!r.stopping) ++r.ended;
}

awaitable<void> register_worker(Registrations& r) {
  const auto executor = co_await asio::this_coro::executor;
  while (r.next < r.count) {
    const std::size_t i = r.next++;
    const std::string device = bench_device(i);
    const auto start = Clock::now();
    std::string error;
    std::string path = zorvane::wire::agent_url("", device, r.tokens[i % r.tokens.size()]);
    std::unique_ptr<Wss> ws = co_await open_wss(r.relay, std::move(path), error);
    beast::error_code ec;
    if (ws) {
      const std::string message = zorvane::wire::register_message(device, "Bench");
      const bool sent = co_await send_text(*ws, message);
      if (!sent) error = "register not sent";
    }
    while (ws && error.empty()) {
      const auto message = co_await next_agent_message(*ws, ec);
      if (ec) error = "waiting for register-ack: " + ec.message();
      else if (message.kind == zorvane::wire::AgentMessage::Kind::register_ack) break;
    }
    if (!error.empty()) {
      if (r.failed++ == 0) r.first_error = device + ": " + error;
      continue;
    }
    r.us.push_back(micros(Clock::now() - start));
    asio::co_spawn(executor, hold(r, std::move(ws)), asio::detached);
  }
}

int run_register(const Args& args, asio::io_context& io, RelayEndpoint& relay) {
  Registrations r{relay};
  r.tokens = split(args.text("tokens"));
  if (r.tokens.empty()) throw std::runtime_error("no tokens");
  r.count = args.number("count");
  const std::size_t parallel = args.number("parallel", 50);
  const auto start = Clock::now();
  std::size_t workers_left = parallel;
  for (std::size_t w = 0; w < parallel; ++w) {
    asio::co_spawn(io, register_worker(r), [&](std::exception_ptr) {
      if (--workers_left > 0) return;
      print({{"ok", r.failed == 0},
             {"registered", r.us.size()},
             {"failed", r.failed},
             {"error", r.first_error},
             {"seconds", seconds(Clock::now() - start)},
             {"us", r.us}});
      // Held until the suite has looked at the relay.
      std::thread([&io, &r] {
        std::string line;
        std::getline(std::cin, line);
        asio::post(io, [&io, &r] {
          print({{"ok", r.ended == 0}, {"held", r.us.size()}, {"ended_by_relay", r.ended}});
          r.stopping = true;
          io.stop();
        });
      }).detach();
    });
  }
  io.run();
  return r.failed == 0 && r.ended == 0 ? 0 : 1;
}

// ---- device-host ---------------------------------------------------------

struct DeviceHost {
  RelayEndpoint& relay;
  std::string token{};
  std::size_t devices = 0;
  tcp::endpoint target{};
  std::vector<json> ports{};
  std::size_t registered = 0;
  std::size_t carries = 0;
};

// One carried connection: the relay's data connection and the connection to
// the target, closed together when either side ends.
struct TargetCarry {
  std::unique_ptr<Wss> ws;
  tcp::socket target;
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    target.close(ignored);
  }
};

awaitable<void> relay_to_target(std::shared_ptr<TargetCarry> carry) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    co_await carry->ws->async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(carry->target, buffer.data(), redirect_error(use_awaitable, ec));
    if (ec) break;
    buffer.clear();
  }
  carry->close();
}

awaitable<void> target_to_relay(std::shared_ptr<TargetCarry> carry) {
  std::vector<char> chunk(MESSAGE_BYTES);
  beast::error_code ec;
  carry->ws->binary(true);
  for (;;) {
    const std::size_t n = co_await carry->target.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await carry->ws->async_write(asio::buffer(chunk.data(), n), redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  carry->close();
}

awaitable<void> ready_connection(DeviceHost& host, std::string device) {
  const auto executor = co_await asio::this_coro::executor;
  std::string error;
  std::string path = zorvane::wire::adb_agent_url("", device, host.token);
  std::unique_ptr<Wss> ws = co_await open_wss(host.relay, std::move(path), error);
  if (!ws) {
    std::cerr << device << ": ready connection: " << error << "\n";
    co_return;
  }
  const std::string ready = zorvane::wire::carry_ready_message();
  const bool sent = co_await send_text(*ws, ready);
  if (!sent) co_return;
  // The first binary message starts the carry.
  beast::error_code ec;
  beast::flat_buffer first;
  do {
    first.clear();
    co_await ws->async_read(first, redirect_error(use_awaitable, ec));
  } while (!ec && !ws->got_binary());
  if (ec) co_return;
  auto carry = std::make_shared<TargetCarry>(TargetCarry{std::move(ws), tcp::socket(executor)});
  co_await carry->target.async_connect(host.target, redirect_error(use_awaitable, ec));
  if (!ec) co_await asio::async_write(carry->target, first.data(), redirect_error(use_awaitable, ec));
  if (ec) {
    std::cerr << device << ": target: " << ec.message() << "\n";
    carry->close();
    co_return;
  }
  carry->target.set_option(tcp::no_delay(true));
  ++host.carries;
  asio::co_spawn(executor, relay_to_target(carry), asio::detached);
  asio::co_spawn(executor, target_to_relay(carry), asio::detached);
}

awaitable<void> bench_agent(DeviceHost& host, std::size_t index) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string device = bench_device(index);
  std::string error;
  std::string path = zorvane::wire::agent_url("", device, host.token);
  std::unique_ptr<Wss> ws = co_await open_wss(host.relay, std::move(path), error);
  if (!ws) {
    print({{"ok", false}, {"error", device + ": " + error}});
    std::exit(1);
  }
  const std::string registration = zorvane::wire::register_message(device, "Bench");
  const bool sent = co_await send_text(*ws, registration);
  beast::error_code ec;
  while (sent && !ec) {
    const auto message = co_await next_agent_message(*ws, ec);
    if (ec) break;
    if (message.kind == zorvane::wire::AgentMessage::Kind::register_ack) {
      const std::size_t ready = message.carry_ready.value_or(zorvane::wire::CARRY_READY_DEFAULT);
      for (std::size_t k = 0; k < ready; ++k) asio::co_spawn(executor, ready_connection(host, device), asio::detached);
      host.ports[index] = json::parse(message.remote_port, nullptr, false);
      if (++host.registered == host.devices) print({{"ok", true}, {"ports", host.ports}});
    } else if (message.kind == zorvane::wire::AgentMessage::Kind::carry_request) {
      asio::co_spawn(executor, ready_connection(host, device), asio::detached);
    }
  }
  print({{"ok", false}, {"error", device + ": agent connection ended: " + ec.message()}});
  std::exit(1);
}

int run_device_host(const Args& args, asio::io_context& io, RelayEndpoint& relay) {
  DeviceHost host{relay, args.text("token")};
  host.devices = args.number("devices");
  host.target = {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(args.number("target-port"))};
  host.ports.resize(host.devices);
  for (std::size_t i = 0; i < host.devices; ++i) asio::co_spawn(io, bench_agent(host, i), asio::detached);
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const beast::error_code&, int) {
    print({{"stopped", true}, {"carries", host.carries}});
    io.stop();
  });
  io.run();
  return 0;
}

// ---- clients and bulk ----------------------------------------------------

awaitable<std::unique_ptr<Wss>> open_client(RelayEndpoint& relay, const std::string& token, const std::string& port,
                                            std::string& error) {
  std::string path = zorvane::wire::adb_client_url("", static_cast<std::uint16_t>(std::stoul(port)), token);
  std::unique_ptr<Wss> ws = co_await open_wss(relay, std::move(path), error);
  if (ws) ws->binary(true);
  co_return ws;
}

// Receives exactly `n` bytes of carried stream into `sink`, whatever the
// message boundaries; bytes beyond `n` are an error.
template <typename Sink>
awaitable<std::string> receive_bytes(Wss& ws, std::uint64_t n, Sink sink) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  while (n > 0) {
    co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) co_return "receiving: " + ec.message();
    const auto size = buffer.size();
    if (size > n) co_return "more bytes than sent";
    sink(static_cast<const char*>(buffer.data().data()), size);
    n -= size;
    buffer.clear();
  }
  co_return std::string();
}

awaitable<bool> send_stream(Wss& ws, bench::Stream stream, std::uint64_t n) {
  std::vector<char> chunk(MESSAGE_BYTES);
  beast::error_code ec;
  while (n > 0) {
    const std::size_t take = std::min<std::uint64_t>(n, chunk.size());
    stream.fill(chunk.data(), take);
    co_await ws.async_write(asio::buffer(chunk.data(), take), redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    n -= take;
  }
  co_return true;
}

// Sends the bench_target header and waits for its echo: the path is up.
awaitable<std::string> open_exchange(Wss& ws, const char (&op)[5], std::uint32_t seed, std::uint64_t length) {
  bench::Header header{};
  std::memcpy(header.op, op, 4);
  header.seed = seed;
  header.length = length;
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(&header, sizeof header), redirect_error(use_awaitable, ec));
  if (ec) co_return "sending header: " + ec.message();
  std::string echoed;
  const auto keep = [&](const char* p, std::size_t n) { echoed.append(p, n); };
  std::string error = co_await receive_bytes(ws, sizeof header, keep);
  if (error.empty() && std::memcmp(echoed.data(), &header, sizeof header) != 0) error = "header not echoed";
  co_return error;
}

awaitable<void> send_done(Wss& ws) {
  const char done = bench::DONE;
  beast::error_code ignored;
  co_await ws.async_write(asio::buffer(&done, 1), redirect_error(use_awaitable, ignored));
}

struct Clients {
  asio::io_context& io;
  RelayEndpoint& relay;
  std::string token{};
  std::vector<std::string> ports{};
  std::uint64_t bytes = 0;
  std::uint32_t seed = 0;
  std::vector<bench::Digest> expected{};
  std::size_t intact = 0;
  std::size_t finished = 0;
  std::vector<double> us{};
  std::vector<std::string> errors{};
};

awaitable<void> send_echo_stream(std::shared_ptr<Wss> ws, std::uint32_t seed, std::uint64_t n) {
  bench::Stream stream(seed);
  co_await send_stream(*ws, stream, n);
}

awaitable<void> echo_client(Clients& c, std::size_t i) {
  const auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  const std::uint32_t seed = c.seed + static_cast<std::uint32_t>(i);
  std::string error;
  std::shared_ptr<Wss> ws = co_await open_client(c.relay, c.token, c.ports[i % c.ports.size()], error);
  if (ws) error = co_await open_exchange(*ws, "ECHO", seed, c.bytes);
  if (error.empty()) {
    asio::co_spawn(executor, send_echo_stream(ws, seed, c.bytes), asio::detached);
    bench::Sha256 sha;
    const auto hash = [&](const char* p, std::size_t n) { sha.update(p, n); };
    error = co_await receive_bytes(*ws, c.bytes, hash);
    if (error.empty() && sha.finish() != c.expected[i]) error = "echo differs from what was sent";
  }
  if (error.empty()) {
    co_await send_done(*ws);
    ++c.intact;
    c.us.push_back(micros(Clock::now() - start));
  } else {
    c.errors.push_back("connection " + std::to_string(i) + ": " + error);
  }
  // The carried connections close once the target has seen DONE; nothing
  // more is measured, so the run ends with the last client.
  if (++c.finished == c.expected.size()) c.io.stop();
}

int run_clients(const Args& args, asio::io_context& io, RelayEndpoint& relay) {
  Clients c{io, relay, args.text("token"), split(args.text("remote-ports"))};
  c.bytes = args.number("bytes");
  c.seed = static_cast<std::uint32_t>(args.number("seed", 1));
  const std::size_t conns = args.number("conns");
  for (std::size_t i = 0; i < conns; ++i) c.expected.push_back(bench::stream_digest(c.seed + i, c.bytes));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < conns; ++i) asio::co_spawn(io, echo_client(c, i), asio::detached);
  io.run();
  if (c.errors.size() > 5) c.errors.resize(5);
  print({{"ok", c.intact == conns},
         {"conns", conns},
         {"intact", c.intact},
         {"seconds", seconds(Clock::now() - start)},
         {"errors", c.errors},
         {"us", c.us}});
  return c.intact == conns ? 0 : 1;
}

awaitable<void> bulk_upload(RelayEndpoint& relay, const Args& args, json& result) {
  const std::uint64_t bytes = args.number("bytes");
  const auto seed = static_cast<std::uint32_t>(args.number("seed", 7));
  const bench::Digest expected = bench::stream_digest(seed, bytes);
  std::string error;
  std::unique_ptr<Wss> ws = co_await open_client(relay, args.text("token"), args.text("remote-port"), error);
  if (ws) error = co_await open_exchange(*ws, "SINK", seed, bytes);
  if (!error.empty()) {
    result = {{"ok", false}, {"error", error}};
    co_return;
  }
  const auto start = Clock::now();
  bench::Stream stream(seed);
  const bool sent = co_await send_stream(*ws, stream, bytes);
  std::string answer;
  const auto keep = [&](const char* p, std::size_t n) { answer.append(p, n); };
  if (sent) error = co_await receive_bytes(*ws, sizeof(bench::Digest), keep);
  else error = "sending failed";
  const double took = seconds(Clock::now() - start);
  if (error.empty() && std::memcmp(answer.data(), expected.data(), expected.size()) != 0)
    error = "target received other bytes than were sent";
  if (!error.empty()) {
    result = {{"ok", false}, {"error", error}};
    co_return;
  }
  co_await send_done(*ws);
  result = {{"ok", true}, {"bytes", bytes}, {"seconds", took}, {"mb_per_s", bytes / 1e6 / took}};
}

awaitable<void> bulk_then_stop(asio::io_context& io, RelayEndpoint& relay, const Args& args, json& result) {
  co_await bulk_upload(relay, args, result);
  io.stop();
}

int run_bulk(const Args& args, asio::io_context& io, RelayEndpoint& relay) {
  json result;
  asio::co_spawn(io, bulk_then_stop(io, relay, args, result), asio::detached);
  io.run();
  print(result);
  return result.value("ok", false) ? 0 : 1;
}

// ---- grants --------------------------------------------------------------

// The answer to request `request` on an agent connection, skipping the
// relay's grant lists.
awaitable<zorvane::wire::GrantAnswer> grant_answer(Wss& ws, std::uint64_t request, beast::error_code& ec) {
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) co_return zorvane::wire::GrantAnswer{.request = 0, .error = "agent: " + ec.message()};
    if (!ws.got_text()) continue;
    const auto news = zorvane::wire::parse_grant_news(beast::buffers_to_string(buffer.data()));
    if (news.answer && news.answer->request == request) co_return *news.answer;
  }
}

awaitable<std::unique_ptr<Wss>> registered_agent(RelayEndpoint& relay, const std::string& token,
                                                 const std::string& device, std::string& error) {
  std::unique_ptr<Wss> ws = co_await open_wss(relay, zorvane::wire::agent_url("", device, token), error);
  if (!ws) co_return nullptr;
  const std::string message = zorvane::wire::register_message(device, "Bench");
  if (!co_await send_text(*ws, message)) {
    error = "register not sent";
    co_return nullptr;
  }
  beast::error_code ec;
  for (;;) {
    const auto answer = co_await next_agent_message(*ws, ec);
    if (ec) {
      error = "register-ack: " + ec.message();
      co_return nullptr;
    }
    if (answer.kind == zorvane::wire::AgentMessage::Kind::register_ack) co_return ws;
  }
}

struct GrantRun {
  std::vector<std::unique_ptr<Wss>> agents{};
  std::size_t made = 0;
  std::vector<double> make_us{};  // the last device's makes: the state file holds the most then
  std::vector<double> revoke_to_end_ms{};
  std::string error{};
};

awaitable<void> revoke_tries(RelayEndpoint& relay, const std::string& token, std::size_t tries, GrantRun& run) {
  const std::string device = "bench-revoke";
  auto agent = co_await registered_agent(relay, token, device, run.error);
  if (!agent) co_return;
  for (std::size_t t = 0; t < tries && run.error.empty(); ++t) {
    beast::error_code ec;
    const std::string make = zorvane::wire::grant_make_message(1000 + t, 3600);
    co_await send_text(*agent, make);
    const auto made = co_await grant_answer(*agent, 1000 + t, ec);
    if (!made.error.empty()) {
      run.error = made.error;
      break;
    }
    auto data = co_await open_wss(relay, zorvane::wire::adb_agent_url("", device, token), run.error);
    if (!data) break;
    const std::string ready = zorvane::wire::carry_ready_message();
    co_await send_text(*data, ready);
    auto client = co_await open_wss(relay, zorvane::wire::adb_client_grant_url("", made.code), run.error);
    if (!client) break;
    client->binary(true);
    co_await client->async_write(asio::buffer(std::string("go")), redirect_error(use_awaitable, ec));
    beast::flat_buffer first;
    co_await data->async_read(first, redirect_error(use_awaitable, ec));
    // The device streams until its side is ended; the task owns its end.
    std::shared_ptr<Wss> device_side = std::move(data);
    asio::co_spawn(co_await asio::this_coro::executor, [device_side]() -> awaitable<void> {
      const std::string chunk(MESSAGE_BYTES, 'd');
      beast::error_code wec;
      device_side->binary(true);
      while (!wec) co_await device_side->async_write(asio::buffer(chunk), redirect_error(use_awaitable, wec));
    }, asio::detached);
    beast::flat_buffer some;
    co_await client->async_read(some, redirect_error(use_awaitable, ec));
    const std::string revoke = zorvane::wire::grant_revoke_message(2000 + t, made.grant.id);
    const auto start = Clock::now();
    co_await send_text(*agent, revoke);
    beast::error_code end;
    beast::flat_buffer buffer;
    while (!end) {
      co_await client->async_read(buffer, redirect_error(use_awaitable, end));
      buffer.clear();
    }
    run.revoke_to_end_ms.push_back(micros(Clock::now() - start) / 1000);
    co_await grant_answer(*agent, 2000 + t, ec);
    beast::get_lowest_layer(*device_side).close();
  }
  run.agents.push_back(std::move(agent));
}

awaitable<void> make_grants(RelayEndpoint& relay, const Args& args, GrantRun& run, asio::io_context& io) {
  const std::string token = args.text("token");
  const std::size_t devices = args.number("devices", 100);
  const std::size_t per_device = args.number("per-device", 100);
  const auto start = Clock::now();
  for (std::size_t d = 0; d < devices && run.error.empty(); ++d) {
    auto agent = co_await registered_agent(relay, token, bench_device(d), run.error);
    if (!agent) break;
    for (std::size_t g = 0; g < per_device; ++g) {
      const auto asked = Clock::now();
      const std::string make = zorvane::wire::grant_make_message(g + 1, 7 * 24 * 3600);
      co_await send_text(*agent, make);
      beast::error_code ec;
      const auto answer = co_await grant_answer(*agent, g + 1, ec);
      if (!answer.error.empty()) {
        run.error = bench_device(d) + ": " + answer.error;
        break;
      }
      ++run.made;
      if (d + 1 == devices) run.make_us.push_back(micros(Clock::now() - asked));
    }
    run.agents.push_back(std::move(agent));
  }
  const double make_seconds = seconds(Clock::now() - start);
  if (run.error.empty()) co_await revoke_tries(relay, token, args.number("tries", 20), run);
  print({{"ok", run.error.empty()}, {"grants", run.made}, {"seconds", make_seconds}, {"make_us", run.make_us},
         {"revoke_to_end_ms", run.revoke_to_end_ms}, {"error", run.error}});
  std::thread([&io] {
    std::string line;
    std::getline(std::cin, line);
    asio::post(io, [&io] { io.stop(); });
  }).detach();
}

int run_grants(const Args& args, asio::io_context& io, RelayEndpoint& relay) {
  GrantRun run;
  asio::co_spawn(io, make_grants(relay, args, run, io), asio::detached);
  io.run();
  return run.error.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (argc < 2) throw std::runtime_error("no mode given");
    Args args;
    args.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string word = argv[i];
      if (!word.starts_with("--")) throw std::runtime_error("bad argument: " + word);
      args.named[word.substr(2)] = argv[i + 1];
    }
    asio::io_context io(1);
    RelayEndpoint relay;
    relay.endpoint = {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(args.number("port"))};
    relay.tls.set_verify_mode(asio::ssl::verify_none);

    asio::steady_timer watchdog(io, std::chrono::seconds(args.number("timeout-s", 600)));
    watchdog.async_wait([](const beast::error_code& ec) {
      if (ec) return;
      print({{"ok", false}, {"error", "timed out"}});
      std::_Exit(1);
    });
    if (args.mode == "device-host") watchdog.cancel();  // runs until it is stopped

    if (args.mode == "register") return run_register(args, io, relay);
    if (args.mode == "device-host") return run_device_host(args, io, relay);
    if (args.mode == "clients") return run_clients(args, io, relay);
    if (args.mode == "bulk") return run_bulk(args, io, relay);
    if (args.mode == "grants") {
      watchdog.cancel();  // held until the suite has looked
      return run_grants(args, io, relay);
    }
    throw std::runtime_error("unknown mode " + args.mode);
  } catch (const std::exception& e) {
    print({{"ok", false}, {"error", e.what()}});
    return 2;
  }
}
