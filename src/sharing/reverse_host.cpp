#include "sharing/reverse_host.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "adb/adb_socket.hpp"
#include "app/event_log.hpp"
#include "app/random_id.hpp"
#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"
#include "link/relay_finish.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;

// Enough to tell this run's listeners from another's.
constexpr std::size_t RUN_PART_BYTES = 8;

// Only the adb server, which runs as our own user, has any business here.
bool from_our_user(stream_protocol::socket& socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid();
}

// Streams are rare next to carries: one kept ahead serves an app's connect,
// and a burst of them warms a few more.
constexpr std::size_t WARM_LEAST = 1;
constexpr std::size_t WARM_MOST = 4;

// One stream the device opened: the adb server's connection to our listener
// and a relay connection of its own; either end ends both (adb streams have
// no half-close).
struct ReversePipe {
  explicit ReversePipe(stream_protocol::socket s) : local(std::move(s)) {}
  stream_protocol::socket local;
  std::shared_ptr<ReadyRelay> relay;  // once had
  bool local_ended = false;  // the server ended the stream: its bytes and then the end went on
  bool over = false;
};

void close_pipe(ReversePipe& pipe) {
  pipe.over = true;
  error_code ignored;
  pipe.local.close(ignored);
  if (pipe.relay) relay_abort(*pipe.relay->relay);
}

constexpr std::size_t PIPE_READ_BYTES = 16384 - 8;  // one frame in one TLS record

asio::awaitable<void> pipe_local_to_relay(std::shared_ptr<ReversePipe> pipe) {
  std::vector<char> buffer(PIPE_READ_BYTES);
  while (!pipe->over) {
    error_code ec;
    const std::size_t n =
        co_await pipe->local.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && !pipe->over) {
      // In order: the relay passes the end on after every byte, and ends the
      // connection, which ends pipe_relay_to_local.
      pipe->local_ended = true;
      relay_finish(*pipe->relay->relay);
      co_return;
    }
    if (ec || pipe->over) break;
    const Error error =
        co_await relay_send(*pipe->relay->relay, RelayMessageKind::binary, std::string_view(buffer.data(), n));
    if (error) break;
  }
  close_pipe(*pipe);
}

asio::awaitable<void> pipe_relay_to_local(std::shared_ptr<ReversePipe> pipe) {
  // What came while the connection waited, and then the read that was
  // pending meanwhile, come first.
  error_code early_error;
  if (!pipe->relay->early.empty())
    co_await asio::async_write(pipe->local, asio::buffer(pipe->relay->early),
                               asio::redirect_error(asio::use_awaitable, early_error));
  if (early_error) {
    close_pipe(*pipe);
    co_return;
  }
  RelayItem item = co_await first_item(*pipe->relay);
  while (!pipe->over && item.kind == RelayItemKind::binary) {
    error_code ec;
    co_await asio::async_write(pipe->local, asio::buffer(item.payload.data(), item.payload.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Once the server has ended the stream, what still comes has nobody to
    // take it; the connection is read to its end all the same.
    if ((ec && !pipe->local_ended) || pipe->over) break;
    item = co_await relay_receive(*pipe->relay->relay);
  }
  close_pipe(*pipe);
}

// A kept connection that died while it waited fails the reverse-open; one
// fresh try follows, as nothing of the stream has been read yet.
asio::awaitable<std::shared_ptr<ReadyRelay>> opened_toward(std::shared_ptr<ReverseHost> host,
                                                           const std::string& open) {
  for (const bool fresh : {false, true}) {
    if (!host->warm) co_return nullptr;
    TakenRelay taken = co_await take_relay(host->warm, fresh);
    if (!taken.relay) co_return nullptr;
    const Error sent = co_await relay_send(*taken.relay->relay, RelayMessageKind::text, open);
    if (!sent) co_return taken.relay;
    relay_abort(*taken.relay->relay);
  }
  co_return nullptr;
}

asio::awaitable<void> carry_reverse_stream(std::shared_ptr<ReverseHost> host, ReverseRule rule,
                                           stream_protocol::socket socket) {
  auto pipe = std::make_shared<ReversePipe>(std::move(socket));
  const StopRegistration end_at_stop = host->stop->on_stop([pipe] { close_pipe(*pipe); });
  const std::string open = wire::reverse_open_message({rule.client, rule.host_side});
  pipe->relay = co_await opened_toward(host, open);
  if (!pipe->relay || pipe->over) {
    close_pipe(*pipe);
    co_return;
  }
  asio::co_spawn(host->executor, pipe_local_to_relay(pipe), rethrow_failure);
  co_await pipe_relay_to_local(pipe);
}

asio::awaitable<void> accept_reverse(std::shared_ptr<ReverseHost> host, std::string name,
                                     std::shared_ptr<stream_protocol::acceptor> acceptor) {
  for (;;) {
    error_code ec;
    stream_protocol::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed: the rule is gone
    if (!from_our_user(socket)) {
      push_log(host->state, host->serial + ": reverse 连接被拒绝：不是本用户的进程");
      continue;
    }
    const ReverseRule* rule = host->book->by_listener(name);
    if (!rule || !host->stop || host->relay_url.empty()) continue;
    asio::co_spawn(host->executor, carry_reverse_stream(host, *rule, std::move(socket)), rethrow_failure);
  }
}

// The rules the adb server holds for the device, as listed.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> listed_rules(const ReverseHost& host) {
  std::vector<std::pair<std::string, std::string>> rules;
  const auto answer = co_await device_service_answer(host.adb, host.serial, "reverse:list-forward", true);
  if (!answer || answer->size() < 4) co_return rules;
  std::string_view listing = std::string_view(*answer).substr(4);
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const auto listed = parse_listed_reverse(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (listed) rules.emplace_back(listed->device_side, listed->host_side);
  }
  co_return rules;
}

}  // namespace

std::shared_ptr<ReverseHost> make_reverse_host(asio::any_io_executor executor, std::string serial,
                                               AdbServerAddress adb, AppState state) {
  auto host = std::make_shared<ReverseHost>();
  host->executor = std::move(executor);
  host->serial = std::move(serial);
  host->adb = std::move(adb);
  host->state = std::move(state);
  host->book = std::make_shared<ReverseBook>(random_hex(RUN_PART_BYTES));
  return host;
}

namespace {

void keep_warm(ReverseHost& host) {
  if (host.listeners.empty()) {
    if (host.warm_stop) host.warm_stop->stop();
    host.warm_stop.reset();
    host.warm.reset();
    return;
  }
  if (host.warm || !host.stop || host.stop->stopped() || host.relay_url.empty()) return;
  host.warm_stop = make_child_stop(host.stop);
  PoolSettings settings{.url = host.relay_url,
                        .least = WARM_LEAST,
                        .most = WARM_MOST,
                        .connect_deadline = host.connect_deadline,
                        .trust = host.trust,
                        .keep_alive = host.keep_alive,
                        .failed_line = host.serial + ": reverse 预连接失败：",
                        .recovered_line = host.serial + ": reverse 预连接已恢复",
                        .losses = std::make_shared<CarryLosses>(
                            CarryLosses{host.state, host.serial + ": 远程连接中断："})};
  host.warm = make_relay_pool(std::move(settings), host.state, host.warm_stop);
  start_relay_pool(host.warm);
}

}  // namespace

void sync_reverse_listeners(const std::shared_ptr<ReverseHost>& shared) {
  ReverseHost& host = *shared;
  for (auto it = host.listeners.begin(); it != host.listeners.end();) {
    if (host.book->by_listener(it->first)) {
      ++it;
      continue;
    }
    error_code ignored;
    it->second->close(ignored);
    it = host.listeners.erase(it);
  }
  for (const ReverseRule& rule : host.book->rules()) {
    if (host.listeners.contains(rule.listener)) continue;
    auto acceptor = std::make_shared<stream_protocol::acceptor>(host.executor);
    error_code ec;
    const stream_protocol::endpoint endpoint(std::string(1, '\0') + rule.listener);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // A name that cannot be bound leaves the rule without a listener: the
    // server's connections to it fail, and the device side is closed.
    if (ec) continue;
    host.listeners.emplace(rule.listener, acceptor);
    asio::co_spawn(host.executor,
                   accept_reverse(shared, rule.listener, acceptor),
                   rethrow_failure);
  }
  keep_warm(host);
}

asio::awaitable<void> end_reverses(std::shared_ptr<ReverseHost> host, std::vector<std::string> device_sides) {
  for (const std::string& side : device_sides)
    co_await device_service_answer(host->adb, host->serial, "reverse:killforward:" + side);
  sync_reverse_listeners(host);
}

asio::awaitable<void> clear_left_behind(std::shared_ptr<ReverseHost> host) {
  for (const auto& [device_side, host_side] : co_await listed_rules(*host)) {
    if (!is_ours(host_side) || host_side.starts_with(listener_host_side(host->book->prefix()))) continue;
    co_await device_service_answer(host->adb, host->serial, "reverse:killforward:" + device_side);
    push_log(host->state, host->serial + ": 已清除遗留的 reverse：" + device_side);
  }
}

asio::awaitable<void> end_all_reverses(std::shared_ptr<ReverseHost> host) {
  std::vector<std::string> sides;
  for (const ReverseRule& rule : host->book->rules())
    if (rule.confirmed) sides.push_back(rule.device_side);
  for (const std::string& side : sides) host->book->forget(side);
  co_await end_reverses(host, std::move(sides));
  for (auto& [name, acceptor] : host->listeners) {
    error_code ignored;
    acceptor->close(ignored);
  }
  host->listeners.clear();
  keep_warm(*host);
}

}  // namespace zorvane
