// The HTTP side of the control server: accepting, reading requests, writing
// answers. What a request does is control_actions' business.
//
// Connections are served side by side (a browser keeps idle keep-alive
// connections open, and one of those must not hold up a request on another),
// but all on this thread, so the actions still run one after another.

#include "control/control_server.hpp"

#include <cstdlib>

#include "app/close_on_exec.hpp"
#include "app/run_loop.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>

#include "app/event_log.hpp"
#include "control/control_actions.hpp"
#include "control/relay_setting_file.hpp"
#include "control/request_guard.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr unsigned short CONTROL_PORT = 8765;
// A request must arrive whole within this time once it has begun; a client
// that stalls halfway loses its connection and nothing else.
constexpr auto REQUEST_TIME_LIMIT = 10s;
// How long a kept-alive connection may sit without starting a request.
constexpr auto IDLE_TIME_LIMIT = 60s;
// After refusing a request whose body we did not read, how long to swallow
// what the client still sends, so that closing does not reset the connection
// before the client has read our answer.
constexpr auto LINGER_TIME_LIMIT = 2s;
constexpr std::size_t HEADER_LIMIT = 16 * 1024;

std::optional<std::string> header(const http::request<http::string_body>& request, std::string_view name) {
  const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

ControlRequest to_control_request(http::request<http::string_body>&& request) {
  return {.method = std::string(request.method_string()),
          .target = std::string(request.target()),
          .body = std::move(request.body()),
          .host = header(request, "Host").value_or(""),
          .origin = header(request, "Origin"),
          .sec_fetch_site = header(request, "Sec-Fetch-Site")};
}

bool expects_continue(const http::request<http::string_body>& request) {
  const auto it = request.find(http::field::expect);
  return it != request.end() && boost::beast::iequals(it->value(), "100-continue");
}

// Errors that mean the client sent something that is not a request we can
// read, as opposed to the connection going away or timing out.
bool is_malformed(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::body_limit;
}

// HEAD gets the same header, with the length of the page it leaves out.
asio::awaitable<void> write_response(beast::tcp_stream& stream, unsigned status, unsigned version,
                                     bool keep_alive, bool head_only, std::string body,
                                     std::string content_type = "text/html; charset=utf-8") {
  stream.expires_after(REQUEST_TIME_LIMIT);
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::content_type, content_type);
  response.keep_alive(keep_alive);
  response.content_length(body.size());
  if (!head_only) response.body() = std::move(body);
  error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

// Reads and drops whatever the client still sends, until it closes or the
// linger time is up.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(LINGER_TIME_LIMIT);
  char sink[4096];
  while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve_control_connection(beast::tcp_stream stream, AppState& state, ControlSide& side) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    if (buffer.size() == 0) {
      // Between requests: the next one may take its time to begin.
      stream.expires_after(IDLE_TIME_LIMIT);
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(HEADER_LIMIT),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    stream.expires_after(REQUEST_TIME_LIMIT);
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(MAX_BODY_BYTES);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && expects_continue(parser.get())) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(go_on), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));

    if (ec == http::error::body_limit || is_malformed(ec)) {
      ControlResponse refused = refusal_page(ec == http::error::body_limit ? 413 : 400);
      co_await write_response(stream, refused.status, 11, false, false, std::move(refused.body));
      co_await linger(stream);
      break;
    }
    if (ec) break;  // closed, reset or out of time: only this connection ends

    http::request<http::string_body> request = parser.release();
    const unsigned version = request.version();
    const bool head_only = request.method() == http::verb::head;
    bool keep_alive = request.keep_alive();
    ControlResponse response = co_await handle_control_request(to_control_request(std::move(request)), state, side);
    if (response.status != 200) keep_alive = false;
    co_await write_response(stream, response.status, version, keep_alive, head_only, std::move(response.body),
                            response.content_type);
    if (!keep_alive || !stream.socket().is_open()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, AppState& state, ControlSide& side) {
  const auto executor = acceptor.get_executor();
  asio::steady_timer pause(executor);
  for (;;) {
    tcp::socket socket(executor);
    error_code ec = co_await accept_close_on_exec(acceptor, socket);
    if (ec) {
      // Out of descriptors, typically: give open connections a moment to end
      // instead of failing again at once.
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(executor, serve_control_connection(beast::tcp_stream(std::move(socket)), state, side),
                   rethrow_failure);
  }
}

}  // namespace

std::string run_control_server(AppState state) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), CONTROL_PORT);
  error_code ec = open_close_on_exec(acceptor, endpoint.protocol());
  // Lets a restarted program bind while connections of the last run linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();

  ControlSide side;
  side.relay_setting_file = relay_setting_path();
  // Tests make grants that run out in a second or two; users pick from the
  // page's three lifetimes.
  if (const char* any = std::getenv("ZORVANE_TEST_ANY_GRANT_LIFETIME"); any != nullptr && std::string(any) == "1")
    side.any_grant_lifetime = true;
  RelaySettingLoad saved = load_relay_setting(side.relay_setting_file);
  if (saved.target) side.relay = std::move(*saved.target);
  if (!saved.problem.empty())
    push_log(state, "中继设置无法使用（" + side.relay_setting_file + "：" + saved.problem + "），使用内置地址");
  asio::co_spawn(io, accept_connections(acceptor, state, side), rethrow_failure);
  io.run();
  return {};
}

}  // namespace zorvane
