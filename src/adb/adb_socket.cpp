#include "adb/adb_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "wire/adb_host.hpp"

namespace zorvane {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<error_code> connect_adb(AdbSocket& socket, const AdbServerAddress& address) {
  error_code ec;
  if (address.kind != AdbServerAddress::Kind::tcp) {
    std::string path = address.path;
    if (address.kind == AdbServerAddress::Kind::unix_abstract) path.insert(path.begin(), '\0');
    const asio::local::stream_protocol::endpoint endpoint(path);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  asio::ip::tcp::resolver resolver(socket.get_executor());
  const auto endpoints = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                         asio::ip::tcp::resolver::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    // One adb request is often a few small writes; Nagle would hold each
    // behind the previous one's delayed ACK.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return ec;
  }
  co_return ec;
}

asio::awaitable<std::optional<std::uint64_t>> transport_id_of(const AdbServerAddress& address,
                                                               const std::string& serial) {
  AdbSocket socket(co_await asio::this_coro::executor);
  if (co_await connect_adb(socket, address)) co_return std::nullopt;
  error_code ec;
  const std::string request = wire::frame_host_request("host:tport:serial:" + serial);
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // The server closes after a FAIL, so reading the OKAY's whole length either
  // gets it or fails.
  char answer[wire::HOST_STATUS_BYTES + wire::TRANSPORT_ID_BYTES];
  if (!ec) co_await asio::async_read(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  const wire::HostAnswer read =
      wire::read_host_answer(std::string_view(answer, sizeof answer), wire::HostAnswerBody::transport_id);
  if (read.status != wire::HostAnswer::Status::okay) co_return std::nullopt;
  co_return read.transport_id;
}

asio::awaitable<std::optional<std::string>> device_service_answer(const AdbServerAddress& address,
                                                                  const std::string& serial,
                                                                  const std::string& service) {
  AdbSocket socket(co_await asio::this_coro::executor);
  if (co_await connect_adb(socket, address)) co_return std::nullopt;
  error_code ec;
  const std::string request =
      wire::frame_host_request("host:transport:" + serial) + wire::frame_host_request(service);
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // Two OKAYs (transport, service), then the device's answer up to its close.
  std::string answer;
  char buffer[4096];
  while (!ec) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    answer.append(buffer, n);
    constexpr std::size_t CAP = 1 << 20;  // more than any reverse listing
    if (answer.size() > CAP) co_return std::nullopt;
  }
  if (ec != asio::error::eof) co_return std::nullopt;
  if (!answer.starts_with("OKAYOKAY")) co_return std::nullopt;
  co_return answer.substr(2 * wire::HOST_STATUS_BYTES);
}

}  // namespace zorvane
