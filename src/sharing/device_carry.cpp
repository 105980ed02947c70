#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include "sharing/device_carry.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <optional>
#include <vector>

#include "adb/adb_socket.hpp"
#include "app/event_log.hpp"
#include "app/loop_signal.hpp"
#include "app/run_loop.hpp"
#include "sharing/scope_guard.hpp"
#include "wire/adb_host.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// As the client tunnel's reads: one read leaves as one frame in one TLS record.
constexpr std::size_t READ_BUFFER_BYTES = 16384 - 8;

// Both ends of one carry and the guard between them, shared by its two
// directions; whichever direction ends the carry closes both.
struct HostCarry {
  HostCarry(std::shared_ptr<ReadyRelay> r, AdbSocket s, std::string serial_, AppState state_,
            std::shared_ptr<ReverseHost> reverses_, ReverseAccess access)
      : relay(std::move(r)), adb(std::move(s)), guard(serial_, std::move(access)), serial(std::move(serial_)),
        state(std::move(state_)), reverses(std::move(reverses_)),
        send_done(adb.get_executor()), write_done(adb.get_executor()), guard_free(adb.get_executor()) {}
  std::shared_ptr<ReadyRelay> relay;
  AdbSocket adb;
  ScopeGuard guard;
  std::string serial;
  AppState state;
  std::shared_ptr<ReverseHost> reverses;  // null: this device takes no reverse
  bool over = false;
  // Both directions answer the remote client (a refusal comes from the
  // client's direction): one relay_send at a time.
  bool sending = false;
  LoopSignal send_done;
  // Both directions write to the adb server too: the server's answer to a
  // transport frees the requests the guard held behind it.
  bool writing = false;
  LoopSignal write_done;
  // Held from a call of the guard until what it made of the bytes has been
  // written: a call may wait for the transport id, and the other direction's
  // output must not overtake what the guard produced before it.
  bool guarding = false;
  LoopSignal guard_free;
};

// The guard, for one direction's call and the writes of its output.
struct GuardTurn {
  static boost::asio::awaitable<GuardTurn> take(HostCarry& carry) {
    while (carry.guarding) co_await carry.guard_free.wait();
    carry.guarding = true;
    co_return GuardTurn(&carry);
  }
  explicit GuardTurn(HostCarry* held) : carry(held) {}
  GuardTurn(GuardTurn&& other) noexcept : carry(std::exchange(other.carry, nullptr)) {}
  GuardTurn& operator=(GuardTurn&&) = delete;
  ~GuardTurn() {
    if (!carry) return;
    carry->guarding = false;
    carry->guard_free.notify();
  }
  HostCarry* carry;
};

void end_carry(HostCarry& carry) noexcept {
  carry.over = true;
  error_code ignored;
  carry.adb.close(ignored);
  relay_abort(*carry.relay->relay);
}

asio::awaitable<bool> send_to_client(HostCarry& carry, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  while (carry.sending) co_await carry.send_done.wait();
  carry.sending = true;
  const Error error = co_await relay_send(*carry.relay->relay, RelayMessageKind::binary, bytes);
  carry.sending = false;
  carry.send_done.notify();
  co_return !error;
}

asio::awaitable<error_code> write_to_adb(HostCarry& carry, std::string_view bytes) {
  error_code ec;
  if (bytes.empty()) co_return ec;
  while (carry.writing) co_await carry.write_done.wait();
  carry.writing = true;
  co_await asio::async_write(carry.adb, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  carry.writing = false;
  carry.write_done.notify();
  co_return ec;
}

void log_refusals(const HostCarry& carry, const std::vector<std::string>& refused) {
  for (const std::string& request : refused)
    push_log(carry.state, carry.serial + ": 已拒绝远程请求 " + printable_request(request));
}

// Completes what the guard made of some bytes once it knows what it must.
asio::awaitable<GuardOutput> settle_transport_id(HostCarry& carry, const AdbServerAddress& address, GuardOutput out) {
  while (out.need_transport_id && !carry.over) {
    const auto id = co_await transport_id_of(address, carry.serial);
    if (id)
      carry.guard.set_transport_id(*id);
    else
      carry.guard.transport_id_unavailable();
    GuardOutput more = carry.guard.from_client({});
    out.to_server += more.to_server;
    out.to_client += more.to_client;
    out.refused.insert(out.refused.end(), more.refused.begin(), more.refused.end());
    out.close = out.close || more.close;
    out.need_transport_id = more.need_transport_id;
  }
  co_return out;
}

// What the guard's step did to the device's reverses, done before its bytes
// go out: listeners open before the server can connect to them, and a
// remove-all is answered once the rules are gone.
asio::awaitable<void> settle_reverses(HostCarry& carry, const GuardOutput& out) {
  if (!carry.reverses) co_return;
  if (!out.end_reverses.empty()) co_await end_reverses(carry.reverses, out.end_reverses);
  if (out.reverses_changed) sync_reverse_listeners(carry.reverses);
}

// From the remote client to the adb server, through the guard until the
// stream is raw.
asio::awaitable<void> client_to_adb(std::shared_ptr<HostCarry> carry, AdbServerAddress address,
                                    std::string first_bytes) {
  RelayItem item{.kind = RelayItemKind::binary, .payload = first_bytes};
  while (item.kind == RelayItemKind::binary && !carry->over) {
    error_code ec;
    if (carry->guard.raw()) {
      ec = co_await write_to_adb(*carry, item.payload);
    } else {
      const GuardTurn turn = co_await GuardTurn::take(*carry);
      // The payload is valid until the next receive, which comes after this.
      GuardOutput first = carry->guard.from_client(item.payload);
      const GuardOutput out = co_await settle_transport_id(*carry, address, std::move(first));
      log_refusals(*carry, out.refused);
      co_await settle_reverses(*carry, out);
      ec = co_await write_to_adb(*carry, out.to_server);
      if (ec) break;
      const bool sent = co_await send_to_client(*carry, out.to_client);
      if (!sent || out.close) break;
    }
    if (ec || carry->over) break;
    item = co_await relay_receive(*carry->relay->relay);
  }
  end_carry(*carry);
}

// From the adb server to the remote client, filtered by the guard until the
// stream is raw.
asio::awaitable<void> adb_to_client(std::shared_ptr<HostCarry> carry, AdbServerAddress address) {
  std::vector<char> buffer(READ_BUFFER_BYTES);
  while (!carry->over) {
    error_code ec;
    const std::size_t n =
        co_await carry->adb.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || carry->over) break;
    const std::string_view bytes(buffer.data(), n);
    if (carry->guard.raw()) {
      const bool sent = co_await send_to_client(*carry, bytes);
      if (!sent) break;
      continue;
    }
    const GuardTurn turn = co_await GuardTurn::take(*carry);
    GuardOutput first = carry->guard.from_server(bytes);
    const GuardOutput out = co_await settle_transport_id(*carry, address, std::move(first));
    log_refusals(*carry, out.refused);
    co_await settle_reverses(*carry, out);
    if (co_await write_to_adb(*carry, out.to_server)) break;
    const bool sent = co_await send_to_client(*carry, out.to_client);
    if (!sent || out.close) break;
  }
  end_carry(*carry);
}

}  // namespace

std::string printable_request(std::string_view request, std::size_t limit) {
  std::string out;
  for (const char ch : request) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

asio::awaitable<void> carry_device_traffic(std::shared_ptr<ReadyRelay> relay, std::string serial,
                                           AdbServerAddress adb, AppState state, StopSignalPtr stop,
                                           std::shared_ptr<ReverseHost> reverses) {
  const auto executor = co_await asio::this_coro::executor;
  // A carrying relay says ahead of the client's first bytes whether an
  // own-adb endpoint opened the connection, and for which client.
  std::string marked_by;
  RelayItem first = co_await first_item(*relay);
  if (first.kind == RelayItemKind::text) {
    if (const auto client = wire::parse_carry_from(first.payload)) marked_by = *client;
    first = co_await relay_receive(*relay->relay);
  }
  if (first.kind != RelayItemKind::binary) {
    relay_abort(*relay->relay);
    co_return;
  }
  std::string first_bytes(first.payload);
  AdbSocket socket(executor);
  StopRegistration abort_connect = stop->on_stop([&socket, &relay] {
    error_code ignored;
    socket.close(ignored);
    relay_abort(*relay->relay);
  });
  const error_code ec = co_await connect_adb(socket, adb);
  if (stop->stopped()) co_return;
  if (ec) {
    // The remote client is told in its own protocol why nothing answers.
    const std::string answer = wire::frame_failure("the device host's adb server cannot be reached: " + ec.message());
    co_await relay_send(*relay->relay, RelayMessageKind::binary, answer);
    co_return;
  }
  abort_connect.release();
  ReverseAccess access;
  if (reverses) {
    access.book = reverses->book;
    access.client = marked_by;
  }
  auto carry = std::make_shared<HostCarry>(std::move(relay), std::move(socket), std::move(serial), std::move(state),
                                           std::move(reverses), std::move(access));
  const StopRegistration end_at_stop = stop->on_stop([carry] { end_carry(*carry); });
  asio::co_spawn(executor, adb_to_client(carry, adb), rethrow_failure);
  co_await client_to_adb(carry, std::move(adb), std::move(first_bytes));
}

}  // namespace zorvane
