/*
 * Stop signals keep their aborts in a map keyed by increasing ids, and each StopRegistration holds
 * a weak pointer and its id, so dropping it erases its entry while the signal lives. pause() waits
 * on a timer that a registered abort cancels, and wait() repeats long pauses until the stop.
 */
#include "app/stop_signal.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvane {

namespace asio = boost::asio;

StopRegistration& StopRegistration::operator=(StopRegistration&& other) noexcept {
  if (this != &other) {
    // Drops this object's own registration before taking over the other's, so it is not left in
    // the map.
    release();
    signal_ = std::move(other.signal_);
    id_ = other.id_;
  }
  return *this;
}

void StopRegistration::release() noexcept {
  if (const auto signal = signal_.lock()) signal->unregister(id_);
  signal_.reset();
}

void StopSignal::stop() noexcept {
  if (std::exchange(stopped_, true)) return;
  // An abort may end an activity that drops other registrations (or adds
  // one, which then runs at once): take them all out first.
  auto aborts = std::move(aborts_);
  // A moved-from map is only valid but unspecified; clear() makes it surely empty.
  aborts_.clear();
  for (auto& [id, abort] : aborts) abort();
}

StopRegistration StopSignal::on_stop(std::function<void()> abort) {
  if (stopped_) {
    abort();
    return {};
  }
  const std::uint64_t id = next_id_++;
  aborts_.emplace(id, std::move(abort));
  return StopRegistration(weak_from_this(), id);
}

asio::awaitable<bool> StopSignal::pause(std::chrono::steady_clock::duration duration) {
  if (stopped_) co_return false;
  asio::steady_timer timer(executor_, duration);
  const StopRegistration registration = on_stop([&timer] { timer.cancel(); });
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return !stopped_;
}

asio::awaitable<void> StopSignal::wait() {
  while (!stopped_) co_await pause(std::chrono::hours(24 * 365));
}

StopSignalPtr make_child_stop(const StopSignalPtr& parent) {
  auto child = make_stop_signal(parent->executor());
  // The weak capture keeps the parent's abort from holding the child alive; in_parent_ unregisters
  // the link when the child goes.
  child->in_parent_ = parent->on_stop([weak = std::weak_ptr<StopSignal>(child)] {
    if (const auto c = weak.lock()) c->stop();
  });
  return child;
}

}  // namespace zorvane
