/*
 * Opens listening sockets for reverse rules, either TCP on IPv4 loopback or abstract Unix sockets,
 * and runs one accept coroutine per listener that hands each accepted socket back to
 * `DeviceReverses`. `accepted` looks up the rule for that listener and passes the socket to the
 * transport connection the rule names. Requests and connection ends go to `rules_`, with this
 * object passed as the host the rules work through. A `SocketListener` and its accept loop share
 * one `ListenerState`, so the loop can still resume safely after the listener is destroyed.
 */
#include "fake_device/reverse_service.hpp"

#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_device/device_connection.hpp"
#include "fake_device/fake_device.hpp"

namespace zorvane::fake_device {
namespace {

namespace asio = boost::asio;
using asio::generic::stream_protocol;
using boost::system::error_code;

// Shared by the listener and its accept loop, so the acceptor outlives a `SocketListener` while an
// accept is still suspended.
struct ListenerState {
  explicit ListenerState(const asio::any_io_executor& executor) : acceptor(executor) {}
  asio::basic_socket_acceptor<stream_protocol> acceptor;
  DeviceReverses* owner = nullptr;  // none once the listener is gone
  // The key `accepted` uses to find the rule; set only once the listener object exists.
  const ReverseListener* self = nullptr;
  // The bound TCP port; stays 0 for abstract sockets.
  std::uint16_t port = 0;
};

class SocketListener final : public ReverseListener {
 public:
  explicit SocketListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  // `owner` is cleared before the close because the close wakes the pending accept, and the loop
  // must then see no owner to call into.
  ~SocketListener() override {
    error_code ignored;
    state_->owner = nullptr;
    state_->acceptor.close(ignored);
  }
  std::uint16_t port() const override { return state_->port; }

 private:
  std::shared_ptr<ListenerState> state_;
};

asio::awaitable<void> accept_loop(std::shared_ptr<ListenerState> state) {
  for (;;) {
    StreamSocket socket(state->acceptor.get_executor());
    error_code ec;
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // The owner and open checks come first, so a socket accepted just as the listener went away is
    // dropped, and its destructor closes it.
    if (!state->owner || !state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a peer that went away before the accept finished
    state->owner->accepted(state->self, std::move(socket));
  }
}

stream_protocol::endpoint endpoint_of(const DeviceSide& side) {
  if (side.tcp) return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), side.port);
  // An abstract name: a NUL first, and no file anywhere.
  return asio::local::stream_protocol::endpoint(std::string(1, '\0') + side.abstract_name);
}

}  // namespace

std::optional<std::string> DeviceReverses::request(std::string_view service, std::uint64_t connection,
                                                   std::string_view label) {
  return rules_.request(service, connection, label, *this);
}

void DeviceReverses::connection_ended(std::uint64_t connection) { rules_.connection_ended(connection, *this); }

// When the rule has ended or its connection is no longer in `device_.connections`, the socket is
// destroyed on return, which closes the peer's connection.
void DeviceReverses::accepted(const ReverseListener* listener, StreamSocket socket) {
  const ReverseRule* rule = rules_.rule_of(listener);
  if (!rule) return;
  const auto it = device_.connections.find(rule->connection);
  if (it != device_.connections.end()) it->second.open_reverse(*rule, std::move(socket));
}

// Each socket step runs only if the previous one succeeded; the first error's message goes to
// `error`, and `state` is then released, taking the acceptor with it.
std::unique_ptr<ReverseListener> DeviceReverses::listen(const DeviceSide& side, std::string& error) {
  auto state = std::make_shared<ListenerState>(device_.acceptor.get_executor());
  const stream_protocol::endpoint endpoint = endpoint_of(side);
  error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  // As the device's own port: a rule set again right after it ended gets
  // its port back.
  if (!ec && side.tcp) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec && side.tcp) {
    // Reading the bound address back gives the port the system chose when `side.port` was 0;
    // `sin_port` is in network byte order, hence `ntohs`.
    const stream_protocol::endpoint bound = state->acceptor.local_endpoint(ec);
    if (!ec) state->port = ntohs(reinterpret_cast<const sockaddr_in*>(bound.data())->sin_port);
  }
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  auto listener = std::make_unique<SocketListener>(state);
  // Set before the loop is spawned so its first accept already has an owner and a key.
  state->owner = this;
  state->self = listener.get();
  asio::co_spawn(state->acceptor.get_executor(), accept_loop(state), asio::detached);
  return listener;
}

nlohmann::json DeviceReverses::event(const char* name, std::uint64_t connection) const {
  return {{"event", name}, {"device", device_.index}, {"port", device_.port}, {"connection", connection}};
}

nlohmann::json DeviceReverses::event(const char* name, const ReverseRule& rule) const {
  auto e = event(name, rule.connection);
  e["device_side"] = rule.device_side;
  e["host_side"] = rule.host_side;
  return e;
}

void DeviceReverses::rule_set(const ReverseRule& rule, bool rebound) {
  auto e = event(rebound ? "reverse-rebound" : "reverse-listening", rule);
  // Only TCP listeners have a nonzero port, so abstract ones report no `listen_port`.
  if (rule.listener->port() != 0) e["listen_port"] = rule.listener->port();
  emit(e);
}

void DeviceReverses::rule_ended(const ReverseRule& rule, std::string_view why) {
  auto e = event("reverse-closed", rule);
  e["why"] = why;
  emit(e);
}

void DeviceReverses::refused(std::uint64_t connection, std::string_view request, std::string_view message) {
  auto e = event("reverse-refused", connection);
  e["request"] = request;
  e["message"] = message;
  emit(e);
}

}  // namespace zorvane::fake_device
