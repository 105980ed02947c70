#include "fake_device/tcp_service.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <string>

#include "app/loop_signal.hpp"

namespace zorvane::fake_device {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Read from the socket no further while this much waits for the host.
constexpr std::size_t READ_AHEAD = 256 * 1024;

struct SocketLink {
  SocketLink(StreamSocket s, std::function<void()> w)
      : socket(std::move(s)), room(socket.get_executor()), wake(std::move(w)) {}
  StreamSocket socket;
  std::string received;  // from the socket, for the host
  bool ended = false;    // the socket has nothing more to give
  LoopSignal room;       // `received` has been drained below READ_AHEAD
  std::string to_write;  // the host's bytes not yet handed to the socket
  bool writing = false;  // a writer task is under way
  bool gone = false;     // the service has been dropped
  // Dropped while a write was under way: as a device does, the host's last
  // bytes still go to the socket, and then it closes.
  bool close_after_write = false;
  std::function<void()> wake;
};

asio::awaitable<void> read_peer(std::shared_ptr<SocketLink> link) {
  std::string buffer(65536, '\0');
  while (!link->gone) {
    if (link->received.size() >= READ_AHEAD) {
      co_await link->room.wait();
      continue;
    }
    boost::system::error_code ec;
    const std::size_t n = co_await link->socket.async_read_some(asio::buffer(buffer),
                                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    link->received.append(buffer.data(), n);
    link->wake();
  }
  link->ended = true;
  link->wake();
}

asio::awaitable<void> write_peer(std::shared_ptr<SocketLink> link) {
  while (!link->to_write.empty() && (!link->gone || link->close_after_write)) {
    const std::string chunk = std::move(link->to_write);
    link->to_write.clear();
    boost::system::error_code ec;
    co_await asio::async_write(link->socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // A socket that no longer takes bytes ends the stream through its
    // reader; what the host sends meanwhile is dropped, as a closed socket
    // would drop it.
    if (ec) link->to_write.clear();
  }
  link->writing = false;
  if (link->close_after_write) {
    boost::system::error_code ignored;
    link->socket.close(ignored);
    co_return;
  }
  link->wake();
}

class SocketService final : public Service {
 public:
  explicit SocketService(std::shared_ptr<SocketLink> link) : link_(std::move(link)) {}
  ~SocketService() override {
    boost::system::error_code ignored;
    link_->gone = true;
    if (link_->writing)
      link_->close_after_write = true;
    else
      link_->socket.close(ignored);
    link_->room.notify();
    link_->wake = [] {};
  }
  void input(std::string_view bytes) override {
    link_->to_write.append(bytes);
    if (!link_->writing && !link_->to_write.empty()) {
      link_->writing = true;
      asio::co_spawn(link_->socket.get_executor(), write_peer(link_), asio::detached);
    }
  }
  // The stream acknowledges nothing while a write is under way, so a host
  // that follows the protocol sends nothing more before it ends.
  bool holding_input() const override { return link_->writing; }
  void output(std::string& out, std::size_t max) override {
    const std::size_t n = std::min(max, link_->received.size());
    out.append(link_->received, 0, n);
    link_->received.erase(0, n);
    if (n > 0) link_->room.notify();
  }
  bool finished() const override { return link_->ended && link_->received.empty(); }

 private:
  std::shared_ptr<SocketLink> link_;
};

}  // namespace

std::unique_ptr<Service> make_socket_service(StreamSocket socket, std::function<void()> wake) {
  auto link = std::make_shared<SocketLink>(std::move(socket), std::move(wake));
  asio::co_spawn(link->socket.get_executor(), read_peer(link), asio::detached);
  return std::make_unique<SocketService>(std::move(link));
}

std::unique_ptr<Service> open_tcp_service(std::string_view name, const asio::any_io_executor& executor,
                                          std::function<void()> wake) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (!name.starts_with("tcp:")) return nullptr;
  name.remove_prefix(4);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), port);
  if (error != std::errc() || end != name.data() + name.size() || port == 0) return nullptr;
  StreamSocket socket(executor);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return nullptr;
  return make_socket_service(std::move(socket), std::move(wake));
}

}  // namespace zorvane::fake_device
