#include "remote/warm_relays.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Local connections opened within this window set how many are kept ready.
constexpr auto DEMAND_WINDOW = 5s;
// With no local connection for this long, only `least` are kept again.
constexpr auto QUIET_BEFORE_SHRINK = 30s;
constexpr std::chrono::milliseconds LONGEST_PAUSE = 30s;
// A replacement's TLS handshake costs this loop and the relay as much CPU as
// the exchange it would run beside: opened at the hand-over, it made a fast
// link's setup twice as slow. A command opens its few connections within a
// moment, and the ready ones cover them, so replacements wait this long.
constexpr auto REFILL_DELAY = 20ms;
// A connection that ends sooner than this after it was ready is a failed
// attempt: a relay that accepts every upgrade and then closes, or sends
// text, must not have us reconnect in a loop. One that lasts this long
// shows that the relay is usable again.
constexpr auto PROOF_TIME = 3s;
// Beast's keep-alive on idle connections: a ping after this long without a
// byte from the relay, and the end when as long again passes.
constexpr std::chrono::milliseconds KEEP_ALIVE_PING = 15s;

template <class List, class Item>
void erase_from(List& list, const Item& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

void fill(const std::shared_ptr<WarmRelays>& relays);

bool in_trouble(const WarmRelays& relays) { return relays.failing || relays.pause > relays.settings.first_pause; }

// Only a connection made after the last failure can show a recovery.
bool proves_recovery(const WarmRelays& relays, const ReadyRelay& ready) {
  return ready.ready_at > relays.last_failure && Clock::now() - ready.ready_at >= PROOF_TIME;
}

void recovered(WarmRelays& relays) {
  relays.pause = relays.settings.first_pause;
  if (std::exchange(relays.failing, false)) push_log(relays.state, "预连接已恢复");
}

asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> retry_after_pause(std::shared_ptr<WarmRelays> relays) {
  // A stop may have come between the spawn and here: its cancel found no wait.
  if (!relays->stopped) {
    relays->retry_timer.expires_after(relays->pause);
    relays->pause = std::min(relays->pause * 2, std::max(LONGEST_PAUSE, relays->settings.first_pause));
    if (!relays->pause_cut_short) co_await wait_on(relays->retry_timer);
  }
  relays->retry_pending = false;
  relays->pause_cut_short = false;
  fill(relays);
}

// A local connection's own connection has just been upgraded while the
// warm-up pauses after a failure: the relay answers again, and waiting out
// the pause (up to 30 s) would leave every command until then to connect
// afresh. The pause itself keeps its length, so a relay that upgrades and
// then drops connections costs at most one round of attempts per local
// connection, never a loop of its own.
void end_pause_now(WarmRelays& relays) {
  if (!relays.retry_pending || relays.stopped) return;
  relays.pause_cut_short = true;
  relays.retry_timer.cancel();
}

void attempt_failed(const std::shared_ptr<WarmRelays>& relays, const std::string& error) {
  if (relays->stopped) return;
  relays->last_failure = Clock::now();
  if (!std::exchange(relays->failing, true)) push_log(relays->state, "预连接失败：" + error);
  if (std::exchange(relays->retry_pending, true)) return;
  asio::co_spawn(relays->executor, retry_after_pause(relays), rethrow_failure);
}

// Waits until an idle connection made since the last failure has lasted
// PROOF_TIME; ends early when none is left idle (the next one to be ready
// starts it again).
asio::awaitable<void> confirm_recovery(std::shared_ptr<WarmRelays> relays) {
  while (!relays->stopped && in_trouble(*relays)) {
    const auto newer = [&](const std::shared_ptr<ReadyRelay>& ready) {
      return ready->ready_at > relays->last_failure;
    };
    const auto first = std::find_if(relays->ready.begin(), relays->ready.end(), newer);
    if (first == relays->ready.end()) break;
    if (proves_recovery(*relays, **first)) {
      recovered(*relays);
      break;
    }
    relays->confirm_timer.expires_at((*first)->ready_at + PROOF_TIME);
    co_await wait_on(relays->confirm_timer);
  }
  relays->confirming = false;
}

void confirm_later(const std::shared_ptr<WarmRelays>& relays) {
  if (relays->stopped || !in_trouble(*relays) || std::exchange(relays->confirming, true)) return;
  asio::co_spawn(relays->executor, confirm_recovery(relays), rethrow_failure);
}

// Gives a connection that has just become ready to whoever needs it: the
// local connection that opened it, else the one waiting longest, else the
// idle list. False when nobody needs it (the caller drops it).
bool place(const std::shared_ptr<WarmRelays>& relays, const std::shared_ptr<ReadyRelay>& ready,
           const std::shared_ptr<RelayWaiter>& owner) {
  std::shared_ptr<RelayWaiter> to;
  if (owner && owner->waiting())
    to = owner;
  else if (!relays->waiters.empty())
    to = relays->waiters.front();
  if (to) {
    erase_from(relays->waiters, to);
    take(*ready);
    to->served = true;
    to->relay = ready;
    to->done.notify();
    return true;
  }
  if (relays->stopped || relays->ready.size() >= relays->wanted) return false;
  relays->ready.push_back(ready);
  confirm_later(relays);
  return true;
}

// One connection from its connect to the moment it is taken or ends. A
// warm-up attempt has no owner; a local connection's own attempt has one.
asio::awaitable<void> open_relay(std::shared_ptr<WarmRelays> relays, RelayConnectionPtr connection,
                                 std::shared_ptr<RelayWaiter> owner) {
  const std::string error = co_await relay_connect(*connection, relays->url);
  if (!owner) erase_from(relays->connecting, connection.get());
  if (!error.empty()) {
    if (!owner) {
      attempt_failed(relays, error);
    } else if (owner->waiting()) {
      // Not served by anything else meanwhile: this local connection fails.
      owner->error = error;
      erase_from(relays->waiters, owner);
      owner->done.notify();
    }
    co_return;
  }
  if (owner) end_pause_now(*relays);
  auto ready = std::make_shared<ReadyRelay>(std::move(connection), relays->executor);
  relay_keep_alive(*ready->relay, KEEP_ALIVE_PING);
  if (!place(relays, ready, owner)) co_return;
  const IdleEnd end = co_await watch_idle(ready);
  if (end.taken || ready->closed_by_us) co_return;
  erase_from(relays->ready, ready);
  if (proves_recovery(*relays, *ready))
    recovered(*relays);
  else if (Clock::now() - ready->ready_at < PROOF_TIME)
    attempt_failed(relays, end.reason);
  fill(relays);
}

void fill(const std::shared_ptr<WarmRelays>& relays) {
  if (relays->stopped || relays->retry_pending) return;
  while (relays->ready.size() + relays->connecting.size() < relays->wanted) {
    RelayConnectionPtr connection = new_relay_connection(relays->executor);
    relays->connecting.push_back(connection.get());
    asio::co_spawn(relays->executor, open_relay(relays, std::move(connection), nullptr), rethrow_failure);
  }
}

asio::awaitable<void> refill_soon(std::shared_ptr<WarmRelays> relays) {
  if (!relays->stopped) {
    relays->refill_timer.expires_after(REFILL_DELAY);
    co_await wait_on(relays->refill_timer);
  }
  relays->refill_pending = false;
  fill(relays);
}

void close_idle(const std::shared_ptr<ReadyRelay>& ready) {
  ready->closed_by_us = true;
  relay_abort(*ready->relay);
}

asio::awaitable<void> shrink_when_quiet(std::shared_ptr<WarmRelays> relays) {
  while (!relays->stopped && Clock::now() < relays->last_opened + QUIET_BEFORE_SHRINK) {
    relays->shrink_timer.expires_at(relays->last_opened + QUIET_BEFORE_SHRINK);
    co_await wait_on(relays->shrink_timer);
  }
  relays->shrink_pending = false;
  if (relays->stopped) co_return;
  relays->wanted = relays->settings.least;
  relays->opened.clear();
  // The newest go: the oldest have shown that they last.
  while (relays->ready.size() > relays->wanted) {
    close_idle(relays->ready.back());
    relays->ready.pop_back();
  }
}

void note_local_connection(const std::shared_ptr<WarmRelays>& relays) {
  const WarmSettings& settings = relays->settings;
  if (settings.least == 0) return;
  const auto now = Clock::now();
  relays->opened.push_back(now);
  while (now - relays->opened.front() > DEMAND_WINDOW) relays->opened.pop_front();
  relays->wanted = std::clamp(std::max(relays->wanted, relays->opened.size()), settings.least,
                              std::max(settings.least, settings.most));
  relays->last_opened = now;
  if (relays->wanted > settings.least && !std::exchange(relays->shrink_pending, true))
    asio::co_spawn(relays->executor, shrink_when_quiet(relays), rethrow_failure);
}

}  // namespace

WarmRelays::WarmRelays(const asio::any_io_executor& loop, std::string relay_url, AppState app_state,
                       WarmSettings warm_settings)
    : executor(loop),
      url(std::move(relay_url)),
      state(std::move(app_state)),
      settings(warm_settings),
      refill_timer(loop),
      shrink_timer(loop),
      pause(warm_settings.first_pause),
      retry_timer(loop),
      confirm_timer(loop) {}

void start_warm_relays(const std::shared_ptr<WarmRelays>& relays) {
  relays->wanted = relays->settings.least;
  fill(relays);
}

void stop_warm_relays(WarmRelays& relays) {
  relays.stopped = true;
  for (const auto& ready : relays.ready) close_idle(ready);
  relays.ready.clear();
  for (RelayConnection* connection : relays.connecting) relay_abort(*connection);
  relays.retry_timer.cancel();
  relays.refill_timer.cancel();
  relays.shrink_timer.cancel();
  relays.confirm_timer.cancel();
}

asio::awaitable<TakenRelay> take_relay(std::shared_ptr<WarmRelays> relays) {
  note_local_connection(relays);
  if (!relays->ready.empty()) {
    std::shared_ptr<ReadyRelay> ready = relays->ready.front();
    relays->ready.pop_front();
    if (proves_recovery(*relays, *ready)) recovered(*relays);
    take(*ready);
    // With none left the next local connection would open its own at once
    // anyway: no reason to wait.
    if (relays->ready.empty())
      fill(relays);
    else if (!std::exchange(relays->refill_pending, true))
      asio::co_spawn(relays->executor, refill_soon(relays), rethrow_failure);
    co_return TakenRelay{std::move(ready), {}};
  }
  auto waiter = std::make_shared<RelayWaiter>(relays->executor);
  relays->waiters.push_back(waiter);
  asio::co_spawn(relays->executor, open_relay(relays, new_relay_connection(relays->executor), waiter),
                 rethrow_failure);
  fill(relays);
  while (waiter->waiting()) co_await waiter->done.wait();
  co_return TakenRelay{std::move(waiter->relay), std::move(waiter->error)};
}

}  // namespace zorvane
