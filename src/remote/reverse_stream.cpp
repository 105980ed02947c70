#include "remote/reverse_stream.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "adb/transport_message.hpp"
#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"
#include "link/relay_finish.hpp"
#include "wire/adb_host.hpp"
#include "remote/endpoint_session.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;

// As the endpoint's other streams: one message leaves as one frame in one TLS record.
constexpr std::size_t RELAY_MESSAGE_BYTES = 16384 - 8;

void finish(EndpointSession& session, ReverseStream& stream) {
  if (stream.over) return;
  stream.over = true;
  // Only a stream the server accepted has an id of its own to close.
  if (stream.answered && stream.their_id != 0 && !stream.closed_locally)
    session.send(transport::CLSE, stream.our_id, stream.their_id);
  relay_abort(*stream.relay->relay);
  session.reverse_streams.erase(stream.our_id);
  stream.wake.notify();
}

// The relay's bytes on to the server, in WRTEs it takes, one at a time.
asio::awaitable<void> relay_to_local(std::shared_ptr<EndpointSession> session, std::shared_ptr<ReverseStream> stream) {
  while (!stream->over) {
    const RelayItem item = co_await relay_receive(*stream->relay->relay);
    if (item.kind != RelayItemKind::binary || stream->over) break;
    // The server has closed the stream: nobody takes this any more, and the
    // relay ends the connection once it has passed our end on.
    if (stream->closed_locally) continue;
    std::string_view rest = item.payload;
    // The payload lives until the next receive, which waits for this loop.
    while (!rest.empty() && !stream->over && !stream->closed_locally) {
      const std::string_view piece = rest.substr(0, session->max_payload);
      rest.remove_prefix(piece.size());
      stream->write_acked = false;
      session->send(transport::WRTE, stream->our_id, stream->their_id, piece);
      while (!stream->write_acked && !stream->over && !stream->closed_locally) co_await stream->wake.wait();
    }
  }
  finish(*session, *stream);
}

// The server's WRTEs on to the relay; each is acknowledged once sent, so the
// server's next waits for the relay. A CLSE may follow the last WRTE before
// its OKAY: what came before it still goes, and then the end, in order.
asio::awaitable<void> local_to_relay(std::shared_ptr<EndpointSession> session, std::shared_ptr<ReverseStream> stream) {
  while (!stream->over) {
    if (stream->from_local.empty()) {
      if (stream->closed_locally) {
        relay_finish(*stream->relay->relay);
        co_return;  // relay_to_local ends the stream when the relay ends the connection
      }
      co_await stream->wake.wait();
      continue;
    }
    const std::string data = std::move(stream->from_local.front());
    stream->from_local.pop_front();
    Error error;
    for (std::size_t at = 0; at < data.size() && !error && !stream->over; at += RELAY_MESSAGE_BYTES) {
      const std::string_view piece = std::string_view(data).substr(at, RELAY_MESSAGE_BYTES);
      error = co_await relay_send(*stream->relay->relay, RelayMessageKind::binary, piece);
    }
    if (error || stream->over) break;
    if (!stream->closed_locally) session->send(transport::OKAY, stream->our_id, stream->their_id);
  }
  finish(*session, *stream);
}

std::shared_ptr<EndpointSession> session_holding(EndpointPresence& presence, std::string_view host_side) {
  for (const auto& weak : presence.sessions) {
    const auto session = weak.lock();
    if (!session || session->over || !session->connected) continue;
    if (std::ranges::any_of(session->reverses, [&](const auto& rule) { return rule.second == host_side; }))
      return session;
  }
  return nullptr;
}

}  // namespace

void note_reverse_request(EndpointSession& session, std::string_view service) {
  auto& rules = session.reverses;
  if (service.starts_with("reverse:forward:")) {
    service.remove_prefix(std::string_view("reverse:forward:").size());
    if (service.starts_with("norebind:")) service.remove_prefix(std::string_view("norebind:").size());
    const std::size_t split = service.find(';');
    if (split == std::string_view::npos) return;
    const std::string device_side(service.substr(0, split));
    std::erase_if(rules, [&](const auto& rule) { return rule.first == device_side && device_side != "tcp:0"; });
    rules.emplace_back(device_side, std::string(service.substr(split + 1)));
  } else if (service.starts_with("reverse:killforward:")) {
    service.remove_prefix(std::string_view("reverse:killforward:").size());
    std::erase_if(rules, [&](const auto& rule) { return rule.first == service; });
  } else if (service == "reverse:killforward-all") {
    rules.clear();
  }
}

asio::awaitable<void> serve_reverse_call(std::shared_ptr<EndpointPresence> presence,
                                         std::shared_ptr<ReadyRelay> ready) {
  const RelayItem first = co_await first_item(*ready);
  std::optional<wire::ReverseOpen> open;
  if (first.kind == RelayItemKind::text) open = wire::parse_reverse_open(first.payload);
  const std::shared_ptr<EndpointSession> session = open ? session_holding(*presence, open->host_side) : nullptr;
  if (!session) {
    // A stream for a reverse this server did not set through us: adb would
    // abort on its OPEN, so it goes no further.
    relay_abort(*ready->relay);
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_shared<ReverseStream>(executor, session->next_id++, ready);
  session->reverse_streams.emplace(stream->our_id, stream);
  session->send(transport::OPEN, stream->our_id, 0, open->host_side + std::string(1, '\0'));
  while (!stream->answered && !stream->over) co_await stream->wake.wait();
  if (stream->over || stream->their_id == 0) {
    finish(*session, *stream);
    co_return;
  }
  asio::co_spawn(executor, local_to_relay(session, stream), rethrow_failure);
  co_await relay_to_local(session, stream);
}

void reverse_local_message(EndpointSession& session, std::shared_ptr<ReverseStream> held, std::uint32_t command,
                           std::uint32_t arg0, std::string data) {
  ReverseStream& stream = *held;
  if (stream.over) return;
  switch (command) {
    case transport::OKAY:
      if (!stream.answered) {
        stream.answered = true;
        stream.their_id = arg0;
      } else if (arg0 == stream.their_id) {
        stream.write_acked = true;
      }
      break;
    case transport::WRTE:
      if (stream.answered && arg0 == stream.their_id) stream.from_local.push_back(std::move(data));
      break;
    case transport::CLSE:
      stream.closed_locally = true;
      // CLSE(0, ours) before an OKAY: nothing listens on the host side.
      if (!stream.answered) {
        stream.answered = true;
        finish(session, stream);
        return;
      }
      // Otherwise what the server wrote before it still goes to the relay.
      break;
    default:
      break;
  }
  stream.wake.notify();
}

void abort_reverse_stream(ReverseStream& stream) {
  stream.over = true;
  relay_abort(*stream.relay->relay);
  stream.wake.notify();
}

asio::awaitable<void> end_remote_reverses(PoolSettings link, std::string serial, std::string client_id,
                                          std::chrono::milliseconds deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const RelayConnectionPtr relay = new_relay_connection(executor);
  asio::steady_timer limit(executor);
  limit.expires_after(deadline);
  limit.async_wait([connection = relay.get()](boost::system::error_code ec) {
    if (!ec) relay_abort(*connection);
  });
  Error error = co_await relay_connect(*relay, link.url, link.connect_deadline, link.trust);
  if (!error) error = co_await relay_send(*relay, RelayMessageKind::text, wire::carry_endpoint_message(client_id));
  const std::string request =
      wire::frame_host_request("host:transport:" + serial) + wire::frame_host_request("reverse:killforward-all");
  if (!error) error = co_await relay_send(*relay, RelayMessageKind::binary, request);
  // The answer matters only as the sign that the rules are gone: read to the end.
  while (!error) {
    const RelayItem item = co_await relay_receive(*relay);
    if (item.kind != RelayItemKind::binary) break;
  }
  limit.cancel();
  relay_abort(*relay);
}

}  // namespace zorvane
