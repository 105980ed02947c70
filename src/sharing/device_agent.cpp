#include "sharing/device_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <optional>
#include <boost/asio/this_coro.hpp>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"
#include "link/relay_pool.hpp"
#include "sharing/agent_tunnel.hpp"
#include "sharing/device_carry.hpp"
#include "app/loop_signal.hpp"
#include "wire/grant_messages.hpp"
#include "sharing/reverse_host.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {

namespace asio = boost::asio;

namespace {

constexpr auto RETRY_PAUSE = std::chrono::seconds(3);

// The data connections of one registration, kept ready while it lasts.
RelayPoolPtr keep_data_connections(const StopSignalPtr& registration, const StopSignalPtr& agent, std::size_t ready,
                                   const Device& device, const std::shared_ptr<const AgentContext>& context,
                                   std::shared_ptr<CarryLosses> losses, std::shared_ptr<ReverseHost> reverses) {
  PoolSettings settings{.url = wire::adb_agent_url(context->relay_base, device.serial, context->token),
                        .least = ready,
                        .most = wire::CARRY_READY_MOST,
                        .connect_deadline = context->connect_deadline,
                        .trust = context->trust,
                        .keep_alive = context->keep_alive,
                        .hello = wire::carry_ready_message(),
                        .failed_line = device.serial + ": 数据连接失败：",
                        .recovered_line = device.serial + ": 数据连接已恢复",
                        .losses = std::move(losses)};
  // A carry belongs to the agent, not to the registration it began under:
  // it ends when sharing the device ends, not when the registration is
  // renewed.
  settings.on_called = [agent, serial = device.serial, context, reverses](std::shared_ptr<ReadyRelay> called) {
    asio::co_spawn(agent->executor(),
                   carry_device_traffic(std::move(called), serial, context->adb, context->state, agent, reverses),
                   rethrow_failure);
  };
  auto pool = make_relay_pool(std::move(settings), context->state, registration);
  start_relay_pool(pool);
  return pool;
}

// Grant requests from the control server, sent one at a time on the
// registration's connection beside its reader. Lives on the run's loop.
struct GrantOutbox {
  explicit GrantOutbox(const asio::any_io_executor& executor) : wake(executor), finished(executor) {}
  std::deque<std::string> texts;
  LoopSignal wake;
  LoopSignal finished;
  bool closing = false;
  bool writer_done = true;
};

asio::awaitable<void> write_grant_requests(RelayConnection& connection, std::shared_ptr<GrantOutbox> outbox) {
  while (!outbox->closing) {
    if (outbox->texts.empty()) {
      co_await outbox->wake.wait();
      continue;
    }
    const std::string text = std::move(outbox->texts.front());
    outbox->texts.pop_front();
    if (co_await relay_send(connection, RelayMessageKind::text, text)) break;
  }
  outbox->writer_done = true;
  outbox->finished.notify();
}

// The registration is over: no more requests go its way, and its writer has
// let go of the connection before the caller drops it.
asio::awaitable<void> finish_grants(RelayConnection& connection, const std::shared_ptr<GrantOutbox>& outbox,
                                    std::optional<std::uint64_t> attachment, const Device& device,
                                    const std::shared_ptr<const AgentContext>& context) {
  if (attachment) context->grants->detach(device.serial, *attachment);
  outbox->closing = true;
  outbox->wake.notify();
  // A send held up by a relay that reads nothing ends with the connection.
  if (!outbox->writer_done) relay_abort(connection);
  while (!outbox->writer_done) co_await outbox->finished.wait();
}

// Registers the device on the open connection and handles the relay's
// messages until the connection ends. A failed send is a lost connection
// like any other: the device must not stay unregistered until server mode is
// started anew. Returns a loss worth logging (a relay that stopped
// answering), or none.
asio::awaitable<Error> serve_registration(RelayConnection& connection, const StopSignalPtr& stop,
                                              const Device& device, const std::shared_ptr<const AgentContext>& context,
                                              const std::shared_ptr<CarryLosses>& losses,
                                              const std::shared_ptr<ReverseHost>& reverses) {
  const AppState& state = context->state;
  relay_keep_alive(connection, context->keep_alive);
  const Error send_error =
      co_await relay_send(connection, RelayMessageKind::text, wire::register_message(device.serial, device.model));
  if (send_error || stop->stopped()) co_return Error{};
  push_log(state, device.serial + ": 已同步到云端");
  asio::co_spawn(co_await asio::this_coro::executor,
                 agent_tunnel(stop, wire::adb_agent_url(context->relay_base, device.serial, context->token), device.serial,
                              state, context->connect_deadline, context->trust),
                 rethrow_failure);
  // What this registration started ends with it.
  const StopSignalPtr registration = make_child_stop(stop);
  RelayPoolPtr data_connections;
  const auto executor = co_await asio::this_coro::executor;
  const auto outbox = std::make_shared<GrantOutbox>(executor);
  std::optional<std::uint64_t> desk_attachment;
  for (;;) {
    const RelayItem item = co_await relay_receive(connection);
    if (stop->stopped() || item.kind == RelayItemKind::end) break;
    if (item.kind == RelayItemKind::error) {
      registration->stop();
      co_await finish_grants(connection, outbox, desk_attachment, device, context);
      co_return item.silent ? item.error : Error{};
    }
    if (item.kind != RelayItemKind::text) continue;
    const wire::AgentMessage message = wire::parse_agent_message(item.payload);
    if (message.kind == wire::AgentMessage::Kind::register_ack) {
      push_log(state, device.serial + ": 远程端口 " + message.remote_port);
      if (message.carry_ready && !data_connections)
        data_connections = keep_data_connections(registration, stop, *message.carry_ready, device, context, losses,
                                                 reverses);
      // Grant messages are ours: only a relay that said it carries hears them.
      if (message.carry_ready && context->grants && !desk_attachment) {
        outbox->writer_done = false;
        asio::co_spawn(executor, write_grant_requests(connection, outbox), rethrow_failure);
        desk_attachment = context->grants->attach(device.serial, [executor, outbox](std::string text) {
          asio::post(executor, [outbox, text = std::move(text)]() mutable {
            outbox->texts.push_back(std::move(text));
            outbox->wake.notify();
          });
        });
      }
    } else if (message.kind == wire::AgentMessage::Kind::carry_request && data_connections) {
      open_one_more(data_connections);
    } else if (context->grants && desk_attachment) {
      wire::GrantNews news = wire::parse_grant_news(item.payload);
      if (news.grants) context->grants->listed(device.serial, std::move(*news.grants));
      if (news.answer) context->grants->answered(*news.answer);
    }
  }
  registration->stop();
  co_await finish_grants(connection, outbox, desk_attachment, device, context);
  co_return Error{};
}

}  // namespace

asio::awaitable<void> device_agent(StopSignalPtr stop, Device device, std::shared_ptr<const AgentContext> context) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string url = wire::agent_url(context->relay_base, device.serial, context->token);
  // Carries outlive the registration they began under, and so does the
  // account of their losses.
  const auto losses = std::make_shared<CarryLosses>(CarryLosses{context->state, device.serial + ": 远程连接中断："});
  // Reverses set through this agent's carries live as long as it shares the
  // device; what an earlier run left in the adb server goes first.
  const auto reverses = make_reverse_host(executor, device.serial, context->adb, context->state);
  reverses->relay_url = wire::adb_agent_url(context->relay_base, device.serial, context->token);
  reverses->trust = context->trust;
  reverses->connect_deadline = context->connect_deadline;
  reverses->keep_alive = context->keep_alive;
  reverses->stop = stop;
  asio::co_spawn(executor, clear_left_behind(reverses), rethrow_failure);
  while (!stop->stopped()) {
    RelayConnectionPtr connection = new_relay_connection(executor);
    StopRegistration abort_at_stop = stop->on_stop([c = connection.get()] { relay_abort(*c); });
    const Error error = co_await relay_connect(*connection, url, context->connect_deadline, context->trust);
    if (stop->stopped()) break;
    // Not a co_await inside ?: — g++ 12 destroys the wrong temporary there.
    Error lost = error;
    if (!error) lost = co_await serve_registration(*connection, stop, device, context, losses, reverses);
    if (lost && !stop->stopped()) push_log(context->state, device.serial + ": 连接失败 " + error_text(lost));
    // Closed here, at once, without a closing handshake.
    abort_at_stop.release();
    connection.reset();
    if (!co_await stop->pause(RETRY_PAUSE)) break;
  }
  co_await end_all_reverses(reverses);
}

}  // namespace zorvane
