// The two pipes of a carry and how a carry ends.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include "relay_server/carry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "app/loop_signal.hpp"
#include "relay_kit/event_line.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;

// One direction of a carry. Everything here is touched only on `executor`,
// the loop of the connection it writes to.
struct CarryPipe {
  // The executor comes from `to`, so the pipe runs on the loop it writes to. It must be declared
  // before the two signals, since they are built from the member after it is initialized.
  CarryPipe(kit::ServerConnectionPtr from, kit::ServerConnectionPtr to)
      : executor(kit::server_executor(*to)),
        from(std::move(from)),
        to(std::move(to)),
        has_data(executor),
        has_space(executor) {}

  asio::any_io_executor executor;
  kit::ServerConnectionPtr from;  // whose reader fills it
  kit::ServerConnectionPtr to;
  std::deque<std::string> queue;
  // Bytes are subtracted only after the send completes, so push's window check also counts the
  // message in flight.
  std::size_t bytes = 0;   // queued, and the message being written
  bool finished = false;   // its reader has ended
  // Once set, push discards new messages and write_pipe pops queued ones without sending them.
  bool dropping = false;   // `to` cannot be written, or its reader was lost
  LoopSignal has_data;
  LoopSignal has_space;
};

namespace {

// Each writer calls this once as it ends, and start_carry spawns two. The decrement under the lock
// lets only the second call write the carry-ended line. ended_by is copied under the lock so the
// event can be emitted after the lock is released.
void direction_over(Carry& carry) {
  std::string ended_by;
  {
    std::lock_guard hold(carry.lock);
    if (--carry.directions > 0) return;
    ended_by = carry.ended_by;
  }
  kit::emit_event({{"event", "carry-ended"}, {"client", carry.client_id}, {"data", carry.data_id},
                   {"deviceId", carry.key.device_id}, {"port", carry.port}, {"toDevice", carry.to_device_bytes.load()},
                   {"toClient", carry.to_client_bytes.load()}, {"endedBy", ended_by}});
}

// The loop leaves only when the queue is empty and the reader has finished, so everything pushed
// before the reader's end is sent or dropped first. For example, with three messages queued when
// finished is set, all three are handled, then `to` is closed.
asio::awaitable<void> write_pipe(std::shared_ptr<Carry> carry, std::shared_ptr<CarryPipe> pipe,
                                 std::atomic<std::uint64_t>& written) {
  CarryPipe& p = *pipe;
  for (;;) {
    while (p.queue.empty() && !p.finished) co_await p.has_data.wait();
    if (p.queue.empty()) break;
    // Popped before the send suspends, so pushes made during the send queue up behind it.
    const std::string message = std::move(p.queue.front());
    p.queue.pop_front();
    if (!p.dropping) {
      if (const Error error = co_await kit::server_send(*p.to, kit::MessageKind::binary, message)) {
        // The reader goes on reading and dropping until its own end, which
        // this close brings about.
        p.dropping = true;
        // Ending `from` makes its reader call carry_side_ended, which sets finished and lets this
        // loop drain and exit.
        close_later(p.from, kit::CLOSE_NORMAL);
      } else {
        written += message.size();
      }
    }
    p.bytes -= message.size();
    // Wakes a push waiting for the window to open.
    p.has_space.notify();
  }
  // When dropping, `to` either failed to write or was already aborted, so no orderly close is
  // attempted.
  if (!p.dropping) close_later(p.to, kit::CLOSE_NORMAL);
  direction_over(*carry);
}

// A message is admitted whenever bytes is below the window, so a pipe can exceed the window by up
// to one message. For example, with bytes at CARRY_WINDOW_BYTES minus 1, a 1000-byte message
// raises it to CARRY_WINDOW_BYTES plus 999.
asio::awaitable<void> push(std::shared_ptr<CarryPipe> pipe, std::string message) {
  CarryPipe& p = *pipe;
  while (!p.dropping && p.bytes >= CARRY_WINDOW_BYTES) co_await p.has_space.wait();
  // Reached when dropping was set before or during the wait; the message is discarded.
  if (p.dropping) co_return;
  p.bytes += message.size();
  p.queue.push_back(std::move(message));
  p.has_data.notify();
}

// The coroutine holds shared pointers to the carry and the pipe. Those keep both alive, along with
// the `written` counter inside the carry, until the writer ends.
void spawn_writer(const std::shared_ptr<Carry>& carry, const std::shared_ptr<CarryPipe>& pipe,
                  std::atomic<std::uint64_t>& written) {
  asio::co_spawn(pipe->executor, write_pipe(carry, pipe, written),
                 [](std::exception_ptr failure) { kit::report_task_failure(PROGRAM, failure); });
}

}  // namespace

std::shared_ptr<Carry> make_carry(std::uint64_t client_id, std::uint64_t data_id, std::uint16_t port,
                                  DeviceKey key, kit::ServerConnectionPtr client, kit::ServerConnectionPtr data) {
  auto carry = std::make_shared<Carry>();
  carry->client_id = client_id;
  carry->data_id = data_id;
  carry->port = port;
  carry->key = std::move(key);
  carry->client = client;
  carry->data = data;
  // to_device is read from `client` and written to `data`; to_client runs the other way.
  carry->to_device = std::make_shared<CarryPipe>(client, data);
  carry->to_client = std::make_shared<CarryPipe>(data, client);
  return carry;
}

void start_carry(const std::shared_ptr<Carry>& carry) {
  spawn_writer(carry, carry->to_device, carry->to_device_bytes);
  spawn_writer(carry, carry->to_client, carry->to_client_bytes);
}

// The payload is copied into an owned string because the queue stores strings. Off the pipe's
// loop, push is spawned there and awaited. Either way the reader resumes only after the message is
// queued or dropped, which gives the backpressure and the ordering that carry_side_ended relies
// on.
asio::awaitable<void> carry_forward(const std::shared_ptr<Carry>& carry, CarrySide from, std::string_view payload) {
  const std::shared_ptr<CarryPipe> pipe = from == CarrySide::client ? carry->to_device : carry->to_client;
  std::string message(payload);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == pipe->executor) {
    co_await push(pipe, std::move(message));
    co_return;
  }
  auto pushed = asio::co_spawn(pipe->executor, push(pipe, std::move(message)), asio::use_awaitable);
  co_await std::move(pushed);
}

void carry_side_ended(const std::shared_ptr<Carry>& carry, CarrySide side, const kit::ServerEnd& end) {
  {
    std::lock_guard hold(carry->lock);
    // Only the first side to end is recorded.
    if (carry->ended_by.empty()) carry->ended_by = side == CarrySide::device ? "device" : "client";
  }
  const bool lost = end.how == kit::EndHow::error;
  const std::shared_ptr<CarryPipe> pipe = side == CarrySide::client ? carry->to_device : carry->to_client;
  // After every message this reader pushed: each push completed before it
  // read again.
  asio::dispatch(pipe->executor, [pipe, lost] {
    pipe->finished = true;
    // A lost reader aborts the other side at once. Setting dropping makes write_pipe discard what
    // remains and skip its orderly close of `to`.
    if (lost && !pipe->dropping) {
      pipe->dropping = true;
      kit::server_abort(*pipe->to);
    }
    // Wakes the writer so it can drain and exit, and any waiting push so it rechecks dropping.
    pipe->has_data.notify();
    pipe->has_space.notify();
  });
}

}  // namespace zorvane::relay_server
