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

namespace zorvane::fake_device {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpLink {
  explicit TcpLink(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  std::string received;
  bool ended = false;
  std::function<void()> wake;
};

asio::awaitable<void> read_peer(std::shared_ptr<TcpLink> link) {
  std::string buffer(65536, '\0');
  for (;;) {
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

class TcpService : public Service {
 public:
  explicit TcpService(std::shared_ptr<TcpLink> link) : link_(std::move(link)) {}
  ~TcpService() override {
    boost::system::error_code ignored;
    link_->socket.close(ignored);
    link_->wake = [] {};
  }
  void input(std::string_view bytes) override {
    // Loopback, and the tests' peers read at once: a blocking write is enough.
    boost::system::error_code ec;
    asio::write(link_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  bool holding_input() const override { return false; }
  void output(std::string& out, std::size_t max) override {
    const std::size_t n = std::min(max, link_->received.size());
    out.append(link_->received, 0, n);
    link_->received.erase(0, n);
  }
  bool finished() const override { return link_->ended && link_->received.empty(); }

 private:
  std::shared_ptr<TcpLink> link_;
};

}  // namespace

std::unique_ptr<Service> open_tcp_service(std::string_view name, const asio::any_io_executor& executor,
                                          std::function<void()> wake) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (!name.starts_with("tcp:")) return nullptr;
  name.remove_prefix(4);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), port);
  if (error != std::errc() || end != name.data() + name.size() || port == 0) return nullptr;
  auto link = std::make_shared<TcpLink>(executor);
  boost::system::error_code ec;
  link->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return nullptr;
  link->wake = std::move(wake);
  asio::co_spawn(executor, read_peer(link), asio::detached);
  return std::make_unique<TcpService>(std::move(link));
}

}  // namespace zorvane::fake_device
