#include "remote/endpoint_stream.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"
#include "wire/adb_host.hpp"

namespace zorvane {

using wire::frame_host_request;
using wire::HostAnswer;
using wire::read_host_answer;

namespace {

namespace asio = boost::asio;

// As the client tunnel's reads: one message leaves as one frame in one TLS record.
constexpr std::size_t RELAY_MESSAGE_BYTES = 16384 - 8;

void end_stream(EndpointSession& session, EndpointStream& stream, bool tell_local) {
  if (stream.over) return;
  stream.over = true;
  if (tell_local && !stream.local_closed) session.send(transport::CLSE, stream.our_id, stream.their_id);
  if (stream.relay) relay_abort(*stream.relay->relay);
  session.streams.erase(stream.our_id);
  stream.wake.notify();
}

// The next message from the relay, appended to `into`; false at its end.
asio::awaitable<bool> receive_more(EndpointStream& stream, bool& first_taken, std::string& into) {
  RelayItem item;
  if (!first_taken) {
    first_taken = true;
    item = co_await first_item(*stream.relay);
  } else {
    item = co_await relay_receive(*stream.relay->relay);
  }
  if (item.kind != RelayItemKind::binary) co_return false;
  into.append(item.payload);
  co_return true;
}

// The remote side's bytes, kept for the local writer; reading pauses while
// a full buffer waits to be written, so a slow local side slows the relay.
asio::awaitable<void> relay_to_buffer(std::shared_ptr<EndpointStream> stream, bool first_taken) {
  while (!stream->over) {
    while (!stream->over && stream->to_local.size() >= STREAM_BUFFER_BYTES) co_await stream->wake.wait();
    if (stream->over) break;
    const bool more = co_await receive_more(*stream, first_taken, stream->to_local);
    if (!more) break;
    stream->wake.notify();
  }
  // The read that was pending when the connection was taken must end before
  // the connection may go.
  if (!first_taken) {
    relay_abort(*stream->relay->relay);
    co_await first_item(*stream->relay);
  }
  stream->relay_ended = true;
  stream->wake.notify();
}

// One WRTE at a time toward the local server, each as large as it accepts;
// the stream closes once the relay has ended and all it sent is written.
asio::awaitable<void> buffer_to_local(std::shared_ptr<EndpointSession> session,
                                      std::shared_ptr<EndpointStream> stream) {
  for (;;) {
    while (!stream->over && (stream->write_in_flight || (stream->to_local.empty() && !stream->relay_ended)))
      co_await stream->wake.wait();
    if (stream->over) co_return;
    if (stream->to_local.empty()) break;  // the relay ended and everything is written
    const std::size_t size = std::min<std::size_t>(stream->to_local.size(), session->max_payload);
    session->send(transport::WRTE, stream->our_id, stream->their_id, std::string_view(stream->to_local).substr(0, size));
    stream->to_local.erase(0, size);
    stream->write_in_flight = true;
    stream->wake.notify();  // the reader may go on
  }
  end_stream(*session, *stream, true);
}

// What the local server wrote, on to the relay; its OKAYs go out as the
// queue has room. After the local CLSE, once the queue is empty, the relay
// connection closes.
asio::awaitable<void> local_to_relay(std::shared_ptr<EndpointSession> session,
                                     std::shared_ptr<EndpointStream> stream) {
  for (;;) {
    while (!stream->over && stream->to_relay.empty() && !stream->local_closed) co_await stream->wake.wait();
    if (stream->over) co_return;
    if (stream->to_relay.empty()) break;
    const std::size_t size = std::min(stream->to_relay.size(), RELAY_MESSAGE_BYTES);
    const std::string chunk = stream->to_relay.substr(0, size);
    stream->to_relay.erase(0, size);
    const Error error = co_await relay_send(*stream->relay->relay, RelayMessageKind::binary, chunk);
    if (error) break;
    if (relay_sent(stream->flow, size) && !stream->over)
      session->send(transport::OKAY, stream->our_id, stream->their_id);
  }
  end_stream(*session, *stream, true);
}

}  // namespace

asio::awaitable<void> carry_endpoint_stream(std::shared_ptr<EndpointSession> session,
                                            std::shared_ptr<EndpointStream> stream) {
  TakenRelay taken = co_await take_relay(session->settings.relays);
  if (!taken.relay || stream->over) {
    if (taken.relay) {
      relay_abort(*taken.relay->relay);
      co_await first_item(*taken.relay);
    }
    end_stream(*session, *stream, true);
    co_return;
  }
  stream->relay = std::move(taken.relay);
  // Both requests in one message: the device host's guard holds the second
  // until its server has answered the first, so no round trip is spent here.
  const std::string opening =
      frame_host_request("host:transport:" + session->settings.serial) + frame_host_request(stream->service);
  const Error send_error = co_await relay_send(*stream->relay->relay, RelayMessageKind::binary, opening);
  std::string answers = std::move(stream->relay->early);
  bool first_taken = false;
  bool opened = !send_error;
  for (int step = 0; opened && step < 2; ++step) {
    HostAnswer answer = read_host_answer(answers, false);
    while (answer.status == HostAnswer::Status::incomplete) {
      const bool more = co_await receive_more(*stream, first_taken, answers);
      if (!more) break;
      answer = read_host_answer(answers, false);
    }
    opened = answer.status == HostAnswer::Status::okay;
    if (opened) answers.erase(0, answer.consumed);
  }
  if (!opened || stream->over) {
    end_stream(*session, *stream, true);
    if (!first_taken) co_await first_item(*stream->relay);
    co_return;
  }
  session->send(transport::OKAY, stream->our_id, stream->their_id);
  stream->to_local = std::move(answers);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, buffer_to_local(session, stream), rethrow_failure);
  asio::co_spawn(executor, local_to_relay(session, stream), rethrow_failure);
  co_await relay_to_buffer(stream, first_taken);
}

void stream_local_write(EndpointSession& session, EndpointStream& stream, std::string data) {
  if (stream.over || stream.local_closed) return;
  const std::size_t size = data.size();
  stream.to_relay += data;
  if (local_write_queued(stream.flow, size)) session.send(transport::OKAY, stream.our_id, stream.their_id);
  stream.wake.notify();
}

void stream_local_okay(EndpointStream& stream) {
  stream.write_in_flight = false;
  stream.wake.notify();
}

void stream_local_close(EndpointStream& stream) {
  stream.local_closed = true;
  stream.wake.notify();
}

void abort_endpoint_stream(EndpointStream& stream) {
  stream.over = true;
  stream.local_closed = true;
  if (stream.relay) relay_abort(*stream.relay->relay);
  stream.wake.notify();
}

}  // namespace zorvane
