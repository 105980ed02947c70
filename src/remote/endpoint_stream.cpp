#include "remote/endpoint_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"
#include "remote/taken_relay.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using Phase = StreamMachine::Phase;

// As the client tunnel's reads: one message leaves as one frame in one TLS record.
constexpr std::size_t RELAY_MESSAGE_BYTES = 16384 - 8;

void apply(EndpointSession& session, EndpointStream& stream, const StreamActions& actions) {
  for (const LocalMessage& message : actions.to_local)
    session.send(message.command, message.arg0, message.arg1, message.data);
  if (actions.close_relay && stream.relay) relay_abort(*stream.relay->relay);
  EndpointPresence& presence = *session.settings.presence;
  if (actions.opened) presence.open_failure_logged = false;
  if (!actions.failure.empty()) {
    // One line per run of failures: a device host that went away fails
    // every command until it is back.
    if (!std::exchange(presence.open_failure_logged, true))
      push_log(session.settings.state, "远程打开失败：" + actions.failure);
    if (actions.link_failure && presence.on_link_failure) presence.on_link_failure();
  }
  const Phase phase = stream.machine.phase();
  if (phase == Phase::open || phase == Phase::over) stream.deadline.cancel();
  if (phase == Phase::over) session.streams.erase(stream.machine.our_id());
  stream.wake.notify();
}

// A connection we no longer use: the read that was pending when it was
// taken must end before it may go.
asio::awaitable<void> let_go(std::shared_ptr<ReadyRelay> ready, bool first_taken) {
  relay_abort(*ready->relay);
  if (!first_taken) co_await first_item(*ready);
}

// Sends the opening on the connection just taken. True when the machine
// wants another connection instead (this one was lost before the opening
// could go).
asio::awaitable<bool> send_opening(std::shared_ptr<EndpointSession> session, std::shared_ptr<EndpointStream> stream) {
  ReadyRelay& ready = *stream->relay;
  // It may have ended while it waited in the pool, before anything was sent.
  if (ready.first && ready.first->kind != RelayItemKind::binary) {
    stream->first_taken = true;
    const RelayItem item = co_await first_item(ready);
    const StreamActions actions = stream->machine.relay_lost(loss_text(item));
    apply(*session, *stream, actions);
    co_return actions.take_relay;
  }
  apply(*session, *stream, stream->machine.relay_taken());
  const std::string opening = stream->machine.next_for_relay(RELAY_MESSAGE_BYTES);
  if (opening.empty()) co_return false;
  Error error;
  if (!stream->mark.empty()) error = co_await relay_send(*ready.relay, RelayMessageKind::text, stream->mark);
  if (!error) error = co_await relay_send(*ready.relay, RelayMessageKind::binary, opening);
  const StreamActions actions = error ? stream->machine.relay_send_failed(error_text(error))
                                      : stream->machine.relay_sent();
  apply(*session, *stream, actions);
  if (!error && !ready.early.empty())
    apply(*session, *stream, stream->machine.relay_bytes(std::exchange(ready.early, {})));
  co_return actions.take_relay;
}

// The relay's bytes into the machine; reading pauses while the machine's
// buffer toward the local server is full, so a slow local side slows the relay.
asio::awaitable<void> relay_to_machine(std::shared_ptr<EndpointSession> session,
                                       std::shared_ptr<EndpointStream> stream) {
  StreamMachine& machine = stream->machine;
  while (!machine.over()) {
    while (!machine.over() && !machine.wants_relay_bytes()) co_await stream->wake.wait();
    if (machine.over()) break;
    const RelayItem item = co_await next_item(*stream->relay, stream->first_taken);
    if (machine.over()) break;
    if (item.kind == RelayItemKind::binary) {
      apply(*session, *stream, machine.relay_bytes(std::string(item.payload)));
    } else {
      // A grant ended under the stream: the pool says so at once.
      if (item.kind == RelayItemKind::end) note_relay_close(session->settings.relays, item.close_code);
      apply(*session, *stream, machine.relay_lost(loss_text(item)));
    }
  }
}

// What the local server wrote, on to the relay, one message at a time.
asio::awaitable<void> machine_to_relay(std::shared_ptr<EndpointSession> session,
                                       std::shared_ptr<EndpointStream> stream) {
  StreamMachine& machine = stream->machine;
  const std::shared_ptr<ReadyRelay> relay = stream->relay;
  for (;;) {
    std::string piece;
    while (!machine.over()) {
      piece = machine.next_for_relay(RELAY_MESSAGE_BYTES);
      if (!piece.empty()) break;
      co_await stream->wake.wait();
    }
    if (machine.over()) co_return;
    const Error error = co_await relay_send(*relay->relay, RelayMessageKind::binary, piece);
    apply(*session, *stream, error ? machine.relay_send_failed(error_text(error)) : machine.relay_sent());
  }
}

}  // namespace

asio::awaitable<void> carry_endpoint_stream(std::shared_ptr<EndpointSession> session,
                                            std::shared_ptr<EndpointStream> stream) {
  const std::chrono::milliseconds limit = session->settings.open_deadline;
  stream->deadline.expires_after(limit);
  stream->deadline.async_wait([session, stream, limit](const boost::system::error_code& ec) {
    if (ec) return;
    apply(*session, *stream, stream->machine.deadline(no_answer_text(limit)));
  });
  bool take = stream->machine.start().take_relay;
  bool fresh = false;  // the replacement of a dead one is opened for it
  while (take) {
    TakenRelay taken = co_await take_relay(session->settings.relays, fresh);
    if (taken.relay && stream->machine.phase() != Phase::taking) {
      // Over meanwhile: the deadline, the local side, the stop.
      co_await let_go(std::move(taken.relay), false);
      co_return;
    }
    if (!taken.relay) {
      const std::string why = taken.error ? error_text(taken.error) : "client mode stopped";
      apply(*session, *stream, stream->machine.relay_unavailable(why));
      co_return;
    }
    stream->relay = std::move(taken.relay);
    stream->first_taken = false;
    take = co_await send_opening(session, stream);
    if (take) {
      fresh = true;
      std::shared_ptr<ReadyRelay> lost = std::exchange(stream->relay, nullptr);
      co_await let_go(std::move(lost), stream->first_taken);
    }
  }
  if (!stream->machine.over()) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, machine_to_relay(session, stream), rethrow_failure);
    co_await relay_to_machine(session, stream);
  }
  if (stream->relay && !stream->first_taken) {
    stream->first_taken = true;
    std::shared_ptr<ReadyRelay> unread = stream->relay;
    co_await let_go(std::move(unread), false);
  }
}

void stream_local_message(EndpointSession& session, std::shared_ptr<EndpointStream> stream, std::uint32_t command,
                          std::uint32_t arg0, std::string data) {
  apply(session, *stream, stream->machine.local(command, arg0, std::move(data)));
}

void abort_endpoint_stream(EndpointSession& session, std::shared_ptr<EndpointStream> stream) {
  apply(session, *stream, stream->machine.abort());
}

}  // namespace zorvane
