#include "remote/endpoint_session.hpp"

#include <array>

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "remote/endpoint_stream.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Longer payloads than any server offers mean the stream is out of step.
constexpr std::uint32_t PAYLOAD_LIMIT = 16 * 1024 * 1024;

asio::awaitable<void> write_outgoing(std::shared_ptr<EndpointSession> session) {
  while (!session->over) {
    if (session->outgoing.empty()) {
      co_await session->outgoing_ready.wait();
      continue;
    }
    // Everything queued so far in one write: small OKAYs ride along.
    std::string batch;
    while (!session->outgoing.empty() && batch.size() < transport::MAX_PAYLOAD) {
      batch += session->outgoing.front();
      session->outgoing.pop_front();
    }
    error_code ec;
    co_await asio::async_write(session->socket, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  session->over = true;
  error_code ignored;
  session->socket.close(ignored);
}

void open_stream(const std::shared_ptr<EndpointSession>& session, std::uint32_t their_id, std::string service,
                 const asio::any_io_executor& executor) {
  // The service's name ends with a NUL on the wire.
  while (!service.empty() && service.back() == '\0') service.pop_back();
  // Host services act on a server: the local one answers those itself, and
  // the remote one is not ours to reach.
  if (service.starts_with("host")) {
    session->send(transport::CLSE, 0, their_id);
    return;
  }
  if (service.starts_with("reverse:")) {
    push_log(session->settings.state, "本机 adb 的 reverse 请求不会转发：" + service);
    session->send(transport::CLSE, 0, their_id);
    return;
  }
  const std::uint32_t ours = session->next_id++;
  auto stream = std::make_shared<EndpointStream>(executor, ours, their_id, std::move(service));
  session->streams.emplace(ours, stream);
  asio::co_spawn(executor, carry_endpoint_stream(session, stream), rethrow_failure);
}

void handle_message(const std::shared_ptr<EndpointSession>& session, const TransportHeader& header, std::string data,
                    const asio::any_io_executor& executor) {
  const auto stream_for = [&]() -> std::shared_ptr<EndpointStream> {
    const auto found = session->streams.find(header.arg1);
    if (found == session->streams.end() || found->second->their_id != header.arg0) return nullptr;
    return found->second;
  };
  switch (header.command) {
    case transport::CNXN:
      session->max_payload = std::min(std::max<std::uint32_t>(header.arg1, 4096), transport::MAX_PAYLOAD);
      session->send(transport::CNXN, transport::VERSION, session->max_payload, session->settings.banner);
      break;
    case transport::OPEN:
      open_stream(session, header.arg0, std::move(data), executor);
      break;
    case transport::WRTE:
      if (const auto stream = stream_for()) stream_local_write(*session, *stream, std::move(data));
      break;
    case transport::OKAY:
      if (const auto stream = stream_for()) stream_local_okay(*stream);
      break;
    case transport::CLSE:
      if (const auto stream = stream_for()) stream_local_close(*stream);
      break;
    default:
      break;  // AUTH and the rest: a device that skips them is accepted
  }
}

}  // namespace

EndpointSession::EndpointSession(asio::ip::tcp::socket s, EndpointSettings settings_)
    : socket(std::move(s)), settings(std::move(settings_)), outgoing_ready(socket.get_executor()) {}

void EndpointSession::send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data) {
  if (over) return;
  outgoing.push_back(encode_transport_message(command, arg0, arg1, data));
  outgoing_ready.notify();
}

asio::awaitable<void> serve_endpoint_session(std::shared_ptr<EndpointSession> session) {
  const auto executor = co_await asio::this_coro::executor;
  error_code ignored;
  session->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  const StopRegistration close_at_stop = session->settings.stop->on_stop([session] {
    error_code ignored_too;
    session->socket.close(ignored_too);
  });
  asio::co_spawn(executor, write_outgoing(session), rethrow_failure);
  for (;;) {
    std::array<char, transport::HEADER_BYTES> head{};
    error_code ec;
    co_await asio::async_read(session->socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::optional<TransportHeader> header = decode_transport_header(head);
    if (!header || header->data_length > PAYLOAD_LIMIT) break;
    std::string data(header->data_length, '\0');
    if (!data.empty())
      co_await asio::async_read(session->socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    handle_message(session, *header, std::move(data), executor);
  }
  session->over = true;
  session->outgoing_ready.notify();
  session->socket.close(ignored);
  const auto streams = std::move(session->streams);
  for (const auto& [id, stream] : streams) abort_endpoint_stream(*stream);
}

}  // namespace zorvane
