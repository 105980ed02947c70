// One keeper per pool decides when to open, shrink, retry and declare a
// recovery, from the pool's state and the clock; each connection is a task of
// its own from its connect until it is taken or ends, and tells the keeper
// what happened by waking it. Nothing else touches the timers.

#include "link/relay_pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "app/event_log.hpp"
#include "app/loop_signal.hpp"
#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Uses within this window set how many are kept ready.
constexpr auto DEMAND_WINDOW = 5s;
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

// A user waiting for a connection.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  bool done = false;
  std::shared_ptr<ReadyRelay> relay;
  Error error;
  LoopSignal wake;
};

}  // namespace

struct RelayPool {
  RelayPool(PoolSettings s, AppState a, StopSignalPtr st)
      : settings(std::move(s)), state(std::move(a)), stop(std::move(st)), executor(stop->executor()),
        keeper_wake(executor), pause(settings.first_pause) {}

  PoolSettings settings;
  AppState state;
  StopSignalPtr stop;
  asio::any_io_executor executor;
  asio::steady_timer keeper_wake;
  StopRegistration stop_registration;

  std::deque<std::shared_ptr<ReadyRelay>> idle;  // oldest first
  // Attempts under way, users' own included: each ends up with its user, or
  // idle, or failed.
  std::size_t opening = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Demand: when connections were used lately, and how many to keep.
  std::deque<Clock::time_point> used;
  std::size_t wanted = 0;
  Clock::time_point last_used;
  std::optional<Clock::time_point> refill_at;

  // Failures.
  std::chrono::milliseconds pause;
  Clock::time_point last_failure;
  std::optional<Clock::time_point> retry_at;
  bool failing = false;  // the failure was logged, the recovery not yet
  std::optional<Error> final_error;  // settings.final_refusal said so: nothing more is tried
};

namespace {

void wake_keeper(RelayPool& pool) { pool.keeper_wake.cancel(); }

bool in_trouble(const RelayPool& pool) { return pool.failing || pool.pause > pool.settings.first_pause; }

// Only a connection made after the last failure can show a recovery.
bool proves_recovery(const RelayPool& pool, const ReadyRelay& ready, Clock::time_point now) {
  return ready.ready_at > pool.last_failure && now - ready.ready_at >= PROOF_TIME;
}

void recovered(RelayPool& pool) {
  pool.pause = pool.settings.first_pause;
  if (std::exchange(pool.failing, false)) push_log(pool.state, pool.settings.recovered_line);
}

void attempt_failed(RelayPool& pool, const Error& error) {
  pool.last_failure = Clock::now();
  if (!std::exchange(pool.failing, true)) push_log(pool.state, pool.settings.failed_line + error_text(error));
  if (pool.retry_at) return;
  pool.retry_at = pool.last_failure + pool.pause;
  pool.pause = std::min(pool.pause * 2, std::max(LONGEST_PAUSE, pool.settings.first_pause));
}

void note_use(RelayPool& pool) {
  const PoolSettings& settings = pool.settings;
  const auto now = Clock::now();
  pool.used.push_back(now);
  while (now - pool.used.front() > DEMAND_WINDOW) pool.used.pop_front();
  pool.wanted =
      std::clamp(std::max(pool.wanted, pool.used.size()), settings.least, std::max(settings.least, settings.most));
  pool.last_used = now;
}

// After a hand-over: with none left the next user would open its own at
// once anyway, so no reason to wait.
void refill_after_use(RelayPool& pool) {
  if (!pool.idle.empty() && !pool.refill_at) pool.refill_at = Clock::now() + REFILL_DELAY;
  wake_keeper(pool);
}

// A loss of `ready`'s link while it carries is logged in the pool's log,
// which the carry keeps for as long as it lasts.
void log_losses_of(RelayPool& pool, ReadyRelay& ready) {
  relay_on_loss(*ready.relay, [losses = pool.settings.losses](const Error& error) {
    losses->last = Clock::now();
    if (!std::exchange(losses->logged, true)) push_log(losses->state, losses->line + error_text(error));
  });
}

// From here on `ready` is its user's.
void hand_over(RelayPool& pool, ReadyRelay& ready) {
  take(ready);
  log_losses_of(pool, ready);
}

void serve(Waiter& waiter, std::shared_ptr<ReadyRelay> relay, Error error) {
  waiter.done = true;
  waiter.relay = std::move(relay);
  waiter.error = std::move(error);
  waiter.wake.notify();
}

void drop_waiter(RelayPool& pool, const std::shared_ptr<Waiter>& waiter) {
  std::erase(pool.waiters, waiter);
}

void close_idle(ReadyRelay& ready) {
  ready.closed_by_us = true;
  ready.idle_abort.release();
  relay_abort(*ready.relay);
}

// What a stop does to the pool itself; attempts under way end through their
// own registrations.
void stop_pool(RelayPool& pool) noexcept {
  for (const auto& ready : pool.idle) close_idle(*ready);
  pool.idle.clear();
  for (const auto& waiter : pool.waiters) serve(*waiter, nullptr, {});
  pool.waiters.clear();
  wake_keeper(pool);
}

// Gives a connection that has just become ready to whoever needs it: the
// user that opened it, else the one waiting longest, else the idle list.
// False when nobody needs it (the caller drops it); never for a pool that
// announces its connections, since the relay may already have paired a
// client with this one.
bool place(RelayPool& pool, const std::shared_ptr<ReadyRelay>& ready, const std::shared_ptr<Waiter>& owner) {
  std::shared_ptr<Waiter> to = owner && !owner->done ? owner : nullptr;
  if (!to && !pool.waiters.empty()) to = pool.waiters.front();
  if (to) {
    drop_waiter(pool, to);
    hand_over(pool, *ready);
    serve(*to, ready, {});
    return true;
  }
  if (pool.idle.size() >= pool.wanted && !pool.settings.on_called) return false;
  pool.idle.push_back(ready);
  ready->idle_abort = pool.stop->on_stop([weak = std::weak_ptr<ReadyRelay>(ready)] {
    if (const auto r = weak.lock()) close_idle(*r);
  });
  return true;
}

// The relay called an idle connection into use (server mode).
void called(RelayPool& pool, const std::shared_ptr<ReadyRelay>& ready) {
  std::erase(pool.idle, ready);
  log_losses_of(pool, *ready);
  note_use(pool);
  refill_after_use(pool);
  pool.settings.on_called(ready);
}

// Nothing more is tried: `line` is logged once, and every user, those
// waiting now included (but `owner`, whose own attempt answers it), gets
// `error`.
void end_for_good(RelayPool& pool, const std::string& line, const Error& error,
                  const std::shared_ptr<Waiter>& owner = nullptr) {
  pool.final_error = error;
  push_log(pool.state, line);
  for (const auto& waiter : std::deque<std::shared_ptr<Waiter>>(pool.waiters))
    if (!waiter->done && waiter != owner) {
      drop_waiter(pool, waiter);
      serve(*waiter, nullptr, error);
    }
  // The idle ones are of no use now; the relay ends them anyway.
  for (const auto& ready : std::deque<std::shared_ptr<ReadyRelay>>(pool.idle)) close_idle(*ready);
  pool.idle.clear();
}

void closed_with(RelayPool& pool, std::uint16_t code) {
  if (code == 0 || pool.final_error || !pool.settings.final_close) return;
  if (const auto line = pool.settings.final_close(code))
    end_for_good(pool, *line, {ErrorKind::plain, *line});
}

// One connection from its connect to the moment it is taken or ends. A
// keeper's attempt has no owner; a user's own attempt has one.
asio::awaitable<void> keep_ready(RelayPoolPtr pool, std::shared_ptr<Waiter> owner) {
  RelayConnectionPtr connection = new_relay_connection(pool->executor);
  StopRegistration abort_attempt = pool->stop->on_stop([c = connection.get()] { relay_abort(*c); });
  Error error = co_await relay_connect(*connection, pool->settings.url, pool->settings.connect_deadline,
                                     pool->settings.trust);
  if (!error && !pool->settings.hello.empty())
    error = co_await relay_send(*connection, RelayMessageKind::text, pool->settings.hello);
  abort_attempt.release();
  --pool->opening;
  if (pool->stop->stopped()) co_return;
  if (error && !pool->final_error && pool->settings.final_refusal) {
    if (const auto line = pool->settings.final_refusal(error)) end_for_good(*pool, *line, error, owner);
  }
  if (error) {
    if (pool->final_error) {
      if (owner && !owner->done) {
        drop_waiter(*pool, owner);
        serve(*owner, nullptr, std::move(error));
      }
    } else if (!owner) {
      attempt_failed(*pool, error);
    } else if (!owner->done) {
      // Not served by anything else meanwhile: this user's attempt fails.
      drop_waiter(*pool, owner);
      serve(*owner, nullptr, std::move(error));
    }
    wake_keeper(*pool);
    co_return;
  }
  // A user's own connection got through while the keeper pauses after a
  // failure: the relay answers again, and waiting out the pause (up to 30 s)
  // would leave every user until then to connect afresh. The pause keeps its
  // length, so a relay that upgrades and then drops connections costs at
  // most one round of attempts per user, never a loop of its own.
  if (owner) pool->retry_at.reset();
  auto ready = std::make_shared<ReadyRelay>(std::move(connection), pool->executor);
  if (ready->ready_at > pool->settings.losses->last) pool->settings.losses->logged = false;
  relay_keep_alive(*ready->relay, pool->settings.keep_alive);
  const bool placed = place(*pool, ready, owner);
  wake_keeper(*pool);
  if (!placed) co_return;

  const IdleEnd end = co_await watch_idle(ready, static_cast<bool>(pool->settings.on_called));
  if (end.taken) {
    if (pool->settings.on_called && !pool->stop->stopped()) called(*pool, ready);
    co_return;
  }
  if (ready->closed_by_us) co_return;
  std::erase(pool->idle, ready);
  closed_with(*pool, end.close_code);
  if (pool->final_error) co_return;  // said once, and nothing is opened again
  const auto now = Clock::now();
  if (proves_recovery(*pool, *ready, now))
    recovered(*pool);
  else if (now - ready->ready_at < PROOF_TIME)
    attempt_failed(*pool, end.reason);
  wake_keeper(*pool);
}

void open_attempt(const RelayPoolPtr& pool, std::shared_ptr<Waiter> owner = nullptr) {
  ++pool->opening;
  asio::co_spawn(pool->executor, keep_ready(pool, std::move(owner)), rethrow_failure);
}

// When the keeper must look again, whatever happens meanwhile.
std::optional<Clock::time_point> next_look(const RelayPool& pool) {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (pool.retry_at) consider(*pool.retry_at);
  if (pool.refill_at) consider(*pool.refill_at);
  if (pool.wanted > pool.settings.least) consider(pool.last_used + pool.settings.shrink_after);
  if (in_trouble(pool)) {
    const auto newer = std::find_if(pool.idle.begin(), pool.idle.end(), [&pool](const auto& ready) {
      return ready->ready_at > pool.last_failure;
    });
    if (newer != pool.idle.end()) consider((*newer)->ready_at + PROOF_TIME);
  }
  return next;
}

void look(const RelayPoolPtr& pool) {
  RelayPool& p = *pool;
  if (p.final_error) return;
  const auto now = Clock::now();
  if (p.retry_at && now >= *p.retry_at) p.retry_at.reset();
  if (p.refill_at && now >= *p.refill_at) p.refill_at.reset();
  if (p.wanted > p.settings.least && now >= p.last_used + p.settings.shrink_after) {
    p.wanted = p.settings.least;
    p.used.clear();
    // The newest go: the oldest have shown that they last. Announced ones
    // stay, for the relay may be pairing them right now: they go as they
    // are used, and are not replaced beyond `least`.
    while (p.idle.size() > p.wanted && !p.settings.on_called) {
      close_idle(*p.idle.back());
      p.idle.pop_back();
    }
  }
  if (in_trouble(p)) {
    for (const auto& ready : p.idle) {
      if (proves_recovery(p, *ready, now)) {
        recovered(p);
        break;
      }
    }
  }
  // A waiting user needs every attempt now, whatever the refill delay.
  const bool may_open = !p.retry_at && (!p.refill_at || !p.waiters.empty());
  if (may_open)
    while (p.idle.size() + p.opening < p.wanted) open_attempt(pool);
}

asio::awaitable<void> keep(RelayPoolPtr pool) {
  while (!pool->stop->stopped()) {
    look(pool);
    const auto next = next_look(*pool);
    pool->keeper_wake.expires_at(next ? *next : Clock::time_point::max());
    boost::system::error_code ignored;
    co_await pool->keeper_wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

RelayPoolPtr make_relay_pool(PoolSettings settings, AppState state, StopSignalPtr stop) {
  if (!settings.losses) settings.losses = std::make_shared<CarryLosses>(CarryLosses{state, "远程连接中断："});
  auto pool = std::make_shared<RelayPool>(std::move(settings), std::move(state), std::move(stop));
  pool->stop_registration = pool->stop->on_stop([raw = pool.get()] { stop_pool(*raw); });
  return pool;
}

void start_relay_pool(const RelayPoolPtr& pool) {
  if (pool->stop->stopped()) return;
  pool->wanted = pool->settings.least;
  asio::co_spawn(pool->executor, keep(pool), rethrow_failure);
}

asio::awaitable<TakenRelay> take_relay(RelayPoolPtr pool, bool fresh) {
  if (pool->stop->stopped()) co_return TakenRelay{};
  if (pool->final_error) co_return TakenRelay{nullptr, *pool->final_error};
  note_use(*pool);
  if (!fresh && !pool->idle.empty()) {
    std::shared_ptr<ReadyRelay> ready = pool->idle.front();
    pool->idle.pop_front();
    if (proves_recovery(*pool, *ready, Clock::now())) recovered(*pool);
    hand_over(*pool, *ready);
    refill_after_use(*pool);
    co_return TakenRelay{std::move(ready), {}};
  }
  auto waiter = std::make_shared<Waiter>(pool->executor);
  pool->waiters.push_back(waiter);
  open_attempt(pool, waiter);
  wake_keeper(*pool);
  while (!waiter->done) co_await waiter->wake.wait();
  co_return TakenRelay{std::move(waiter->relay), std::move(waiter->error)};
}

void note_relay_close(const RelayPoolPtr& pool, std::uint16_t close_code) {
  if (!pool->stop->stopped()) closed_with(*pool, close_code);
}

void open_one_more(const RelayPoolPtr& pool) {
  if (pool->stop->stopped() || pool->final_error) return;
  note_use(*pool);
  // The relay asking is proof enough that it answers.
  pool->retry_at.reset();
  if (pool->idle.size() + pool->opening < std::max(pool->settings.least, pool->settings.most)) open_attempt(pool);
  wake_keeper(*pool);
}

}  // namespace zorvane
