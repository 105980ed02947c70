#include "adb/adb_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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
                                                                  const std::string& service, bool listing) {
  AdbSocket socket(co_await asio::this_coro::executor);
  // Closing the socket fails whatever step is waiting. Declared after the
  // socket, so it goes first; its handler then sees operation_aborted.
  asio::steady_timer limit(socket.get_executor());
  limit.expires_after(DEVICE_ANSWER_TIME_LIMIT);
  limit.async_wait([&socket](const error_code& waited) {
    if (waited) return;
    error_code ignored;
    socket.close(ignored);
  });
  if (co_await connect_adb(socket, address)) co_return std::nullopt;
  error_code ec;
  // The server drops a request that arrives before it has answered the
  // transport selection in front of it: one at a time.
  const std::string transport = wire::frame_host_request("host:transport:" + serial);
  co_await asio::async_write(socket, asio::buffer(transport), asio::redirect_error(asio::use_awaitable, ec));
  char selected[wire::HOST_STATUS_BYTES];
  if (!ec) co_await asio::async_read(socket, asio::buffer(selected), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || std::string_view(selected, sizeof selected) != "OKAY") co_return std::nullopt;
  const std::string request = wire::frame_host_request(service);
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // Two OKAYs (transport, service), then the device's answer: a listing's
  // length and text, or OKAY or FAIL and its message. The device need not
  // close the stream after it, so it is read to its end and no further.
  constexpr std::size_t OPENED = 2 * wire::HOST_STATUS_BYTES;
  constexpr std::size_t CAP = 1 << 20;  // more than any reverse listing
  std::string answer = "OKAY";  // the transport's, read above
  char buffer[4096];
  while (!ec && answer.size() <= CAP) {
    if (answer.size() >= wire::HOST_STATUS_BYTES && !answer.starts_with("OKAY")) co_return std::nullopt;
    if (answer.size() >= OPENED && !std::string_view(answer).substr(4).starts_with("OKAY")) co_return std::nullopt;
    if (answer.size() >= OPENED) {
      const std::string_view rest = std::string_view(answer).substr(OPENED);
      if (listing && rest.size() >= wire::HOST_LENGTH_DIGITS) {
        const auto length = wire::read_host_length(rest.substr(0, wire::HOST_LENGTH_DIGITS));
        if (!length) co_return std::nullopt;
        if (rest.size() >= wire::HOST_LENGTH_DIGITS + *length)
          co_return std::string(rest.substr(0, wire::HOST_LENGTH_DIGITS + *length));
      }
      if (!listing && wire::read_host_answer(rest, false).status != wire::HostAnswer::Status::incomplete)
        co_return std::string(rest);
    }
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    answer.append(buffer, n);
  }
  co_return std::nullopt;
}

}  // namespace zorvane
