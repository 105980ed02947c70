#include "link/ready_relay.hpp"

#include "wire/relay_protocol.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;

constexpr std::size_t EARLY_LIMIT = 1u << 20;

}  // namespace

ReadyRelay::ReadyRelay(RelayConnectionPtr connection, const asio::any_io_executor& executor)
    : relay(std::move(connection)), ready_at(std::chrono::steady_clock::now()), first_arrived(executor) {}

asio::awaitable<IdleEnd> watch_idle(std::shared_ptr<ReadyRelay> ready, bool binary_calls) {
  for (;;) {
    RelayItem item = co_await relay_receive(*ready->relay);
    if (ready->taken) {
      ready->first = std::move(item);
      ready->first_arrived.notify();
      co_return IdleEnd{true, {}};
    }
    switch (item.kind) {
      case RelayItemKind::binary:
        if (binary_calls) {
          take(*ready);
          ready->first = std::move(item);
          co_return IdleEnd{true, {}};
        }
        if (ready->early.size() + item.payload.size() > EARLY_LIMIT)
          co_return IdleEnd{false, {ErrorKind::space, "over 1 MiB before any local connection"}};
        ready->early.append(item.payload);
        continue;
      case RelayItemKind::text:
        // A carrying relay may put who the client is ahead of its first
        // bytes, or open a stream the device opened toward this client;
        // either calls the connection into use like bytes would.
        if (binary_calls && (wire::parse_carry_from(item.payload) || wire::parse_reverse_open(item.payload))) {
          take(*ready);
          ready->first = std::move(item);
          co_return IdleEnd{true, {}};
        }
        co_return IdleEnd{false, {ErrorKind::plain, "Unexpected text message"}};
      case RelayItemKind::end:
        co_return IdleEnd{false, {ErrorKind::plain, "Connection closed by the relay"}, item.close_code};
      case RelayItemKind::error: co_return IdleEnd{false, std::move(item.error)};
    }
  }
}

void take(ReadyRelay& ready) {
  ready.taken = true;
  ready.idle_abort.release();
}

asio::awaitable<RelayItem> first_item(ReadyRelay& ready) {
  // The watch always has a read pending until it sees `taken`, so an outcome
  // always comes: data, the end, or the error of an abort.
  while (!ready.first) co_await ready.first_arrived.wait();
  RelayItem item = std::move(*ready.first);
  ready.first.reset();
  co_return item;
}

}  // namespace zorvane
