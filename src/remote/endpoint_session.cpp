/*
 * Serves one local adb server connection as a device. serve_endpoint_session reads each message's
 * header and payload and dispatches them. write_outgoing drains the queue that send fills, so
 * messages leave through one writer in order. A CNXN is answered at once while the device host is
 * online, and otherwise waits in cnxn_waits until endpoint_back. An OPEN starts a carried stream,
 * and WRTE/OKAY/CLSE are routed by our id. When reading ends, the streams are aborted and the
 * session's reverses are either kept or ended remotely.
 */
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

#include "adb/adb_connect.hpp"
#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "remote/endpoint_stream.hpp"
#include "remote/reverse_stream.hpp"
#include "wire/adb_host.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Longer payloads than any server offers mean the stream is out of step.
constexpr std::uint32_t PAYLOAD_LIMIT = 16 * 1024 * 1024;

// The writer sleeps on outgoing_ready while the queue is empty. It leaves once over is set,
// because the read loop notifies after setting over.
asio::awaitable<void> write_outgoing(std::shared_ptr<EndpointSession> session) {
  while (!session->over) {
    if (session->outgoing.empty()) {
      co_await session->outgoing_ready.wait();
      continue;
    }
    // Everything queued so far in one write: small OKAYs ride along.
    std::string batch;
    // The size check comes before each append, so a batch can pass MAX_PAYLOAD by one message, and
    // a single large message goes out whole.
    while (!session->outgoing.empty() && batch.size() < transport::MAX_PAYLOAD) {
      batch += session->outgoing.front();
      session->outgoing.pop_front();
    }
    error_code ec;
    co_await asio::async_write(session->socket, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Setting over makes later send calls drop their messages. Closing the socket makes the read
  // loop fail and clean up.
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
  const bool reverse = service.starts_with("reverse:");
  if (reverse && session->settings.client_id.empty()) {
    push_log(session->settings.state, "本机 adb 的 reverse 请求不会转发：" + service);
    session->send(transport::CLSE, 0, their_id);
    return;
  }
  // Our ids start at 1 and grow by one for each stream opened.
  const std::uint32_t ours = session->next_id++;
  // Both requests in one message: the device host's guard holds the second
  // until its server has answered the first, so no round trip is spent here.
  std::string opening =
      wire::frame_host_request("host:transport:" + session->settings.serial) + wire::frame_host_request(service);
  auto stream = std::make_shared<EndpointStream>(executor, ours, their_id, std::move(opening), session->max_payload);
  if (reverse) {
    stream->mark = wire::carry_endpoint_message(session->settings.client_id);
    note_reverse_request(*session, service);
    EndpointPresence& presence = *session->settings.presence;
    // std::exchange returns the old flag and sets it, so only the first reverse request across the
    // shared presence starts the pool.
    if (presence.reverse_pool && !std::exchange(presence.reverse_pool_started, true))
      start_relay_pool(presence.reverse_pool);
  }
  session->streams.emplace(ours, stream);
  asio::co_spawn(executor, carry_endpoint_stream(session, stream), rethrow_failure);
}

// The server forgot the reverses of the connection it lost; a Metro that
// was reachable before the drop is reachable after it. tcp:0 would pick
// another port, so it is left to the user.
asio::awaitable<void> set_reverses_again(std::string address,
                                         std::vector<std::pair<std::string, std::string>> reverses) {
  // Reverses are set again one after another through the local server at the endpoint's address;
  // tcp:0 device sides are skipped.
  for (auto& [device_side, host_side] : reverses)
    if (device_side != "tcp:0") co_await adb_reverse(address, device_side, host_side);
}

void answer_cnxn(EndpointSession& session) {
  // cnxn_waits is cleared first so that endpoint_back cannot answer this CNXN a second time.
  session.cnxn_waits = false;
  session.connected = true;
  session.send(transport::CNXN, transport::VERSION, session.max_payload, session.settings.banner);
  EndpointPresence& presence = *session.settings.presence;
  // The saved reverses are moved out, so only the first session connected after the absence sets
  // them again.
  if (!presence.reverses_to_set.empty())
    asio::co_spawn(session.socket.get_executor(),
                   set_reverses_again(presence.address, std::exchange(presence.reverses_to_set, {})),
                   rethrow_failure);
}

void handle_message(const std::shared_ptr<EndpointSession>& session, const TransportHeader& header, std::string data,
                    const asio::any_io_executor& executor) {
  switch (header.command) {
    case transport::CNXN:
      // The offered max payload is clamped to 4096..MAX_PAYLOAD: an offer of 1024 becomes 4096.
      session->max_payload = std::min(std::max<std::uint32_t>(header.arg1, 4096), transport::MAX_PAYLOAD);
      if (session->settings.presence->online)
        answer_cnxn(*session);
      else
        session->cnxn_waits = true;
      break;
    case transport::OPEN:
      // Only a server we said CNXN to may open streams.
      if (session->connected)
        open_stream(session, header.arg0, std::move(data), executor);
      else
        session->send(transport::CLSE, 0, header.arg0);
      break;
    case transport::WRTE:
    case transport::OKAY:
    case transport::CLSE:
      // By our id; the stream checks theirs.
      if (const auto found = session->streams.find(header.arg1); found != session->streams.end())
        stream_local_message(*session, found->second, header.command, header.arg0, std::move(data));
      else if (const auto back = session->reverse_streams.find(header.arg1); back != session->reverse_streams.end())
        reverse_local_message(*session, back->second, header.command, header.arg0, std::move(data));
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
  // Closing the socket fails the pending read, which ends the loop below. The registration lasts
  // until the coroutine returns.
  const StopRegistration close_at_stop = session->settings.stop->on_stop([session] {
    error_code ignored_too;
    session->socket.close(ignored_too);
  });
  EndpointPresence& presence = *session->settings.presence;
  // Dead entries are pruned at each new session so that the shared list does not keep growing.
  std::erase_if(presence.sessions, [](const std::weak_ptr<EndpointSession>& s) { return s.expired(); });
  presence.sessions.push_back(session);
  asio::co_spawn(executor, write_outgoing(session), rethrow_failure);
  for (;;) {
    std::array<char, transport::HEADER_BYTES> head{};
    error_code ec;
    co_await asio::async_read(session->socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::optional<TransportHeader> header = decode_transport_header(head);
    // A header that does not decode, or a payload over PAYLOAD_LIMIT, ends the session before
    // anything is allocated.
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
  // The maps are moved out first, so the loop walks a copy that the abort calls cannot change.
  const auto streams = std::move(session->streams);
  for (const auto& [id, stream] : streams) abort_endpoint_stream(*session, stream);
  const auto reverse_streams = std::move(session->reverse_streams);
  for (const auto& [id, stream] : reverse_streams) abort_reverse_stream(*stream);
  // After a stop the reverses are left alone. If the device host is away, they are kept for the
  // next connected session. Otherwise the local server ended the session itself, so the remote
  // reverses are ended.
  if (!session->reverses.empty() && !session->settings.stop->stopped()) {
    if (!presence.online)
      presence.reverses_to_set = std::move(session->reverses);
    else if (presence.end_remote_reverses)
      presence.end_remote_reverses();
  }
}

void endpoint_offline(EndpointPresence& presence) {
  presence.online = false;
  for (const auto& weak : presence.sessions) {
    const auto session = weak.lock();
    // Only sessions that got our CNXN are closed; one still waiting keeps its CNXN unanswered.
    if (!session || !session->connected) continue;
    error_code ignored;
    session->socket.close(ignored);
  }
}

void endpoint_back(EndpointPresence& presence) {
  presence.online = true;
  for (const auto& weak : presence.sessions) {
    const auto session = weak.lock();
    if (session && !session->over && session->cnxn_waits) answer_cnxn(*session);
  }
}

}  // namespace zorvane
