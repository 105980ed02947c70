/*
 * Speaks HTTPS to a relay without an HTTP library. A coroutine opens a TLS client stream, binds
 * its TCP socket to a chosen local address, writes a prebuilt request, and reads until the stream
 * ends. It then splits the raw text into status, head and body. The two builders write such
 * requests by hand, so that tests control every byte of them.
 */
#include "support/raw_https.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "wire/relay_protocol.hpp"

namespace zorvane::test {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<HttpsReply> https_exchange(std::string source, std::uint16_t port, std::string request) {
  HttpsReply reply;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // No certificate is checked, so any of the test certificates works.
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, tls);
  boost::system::error_code ec;
  tcp::socket& socket = stream.next_layer();
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind({asio::ip::make_address(source), 0}, ec);
  // Each step runs only if the previous one succeeded; the first error ends the exchange with
  // status 0 and its message in `error`.
  if (!ec) co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    reply.error = ec.message();
    co_return reply;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    // The bytes of each read are appended before the error check, so the last data before the
    // relay closes is kept; any error, including end of stream, ends the loop.
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    text.append(buffer, n);
    if (ec) break;
  }
  const auto end_of_head = text.find("\r\n\r\n");
  // At least 12 characters are needed for "HTTP/1.1 NNN".
  if (text.size() < 12 || end_of_head == std::string::npos) {
    reply.error = "no answer: " + ec.message();
    co_return reply;
  }
  // The code sits at characters 9 to 11, e.g. "HTTP/1.1 401 Unauthorized" gives 401.
  reply.status = static_cast<unsigned>(std::stoi(text.substr(9, 3)));
  reply.head = text.substr(0, end_of_head);
  // The body is everything after the blank line, taken as it arrived, with no decoding.
  reply.body = text.substr(end_of_head + 4);
  co_return reply;
}

std::string token_post(const std::string& token) {
  // The token is URL-encoded so that characters like '&' or '=' stay inside the field.
  const std::string body = "token=" + wire::url_encode(token);
  // Content-Length counts the encoded body, e.g. "token=ab" gives 8.
  return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string agent_upgrade(const std::string& device_id, const std::string& token) {
  // The query values are encoded, and the fixed key and version make this a complete upgrade
  // request as far as the relay can tell.
  return "GET /?role=agent&deviceId=" + wire::url_encode(device_id) + "&token=" + wire::url_encode(token) +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace zorvane::test
