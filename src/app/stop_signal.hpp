#pragma once
// The one way to stop anything that runs on a loop: a flag, the aborts that
// activities register while they wait on something a stop must end (a relay
// connection being made, a child process, a listener), and a pause that a
// stop ends at once. Boost 1.74 has no cancellation slots; this is ours.
//
// Signals nest: a child (one device's agent, one pool) stops with its parent
// (the run) or on its own.
//
// Threading: one single-threaded loop; every call on its thread. Aborts run
// inside stop(), on that thread, and must not throw.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zorvane {

class StopSignal;

// Keeps one abort registered; dropping it (or release()) unregisters it.
class StopRegistration {
 public:
  StopRegistration() = default;
  StopRegistration(std::weak_ptr<StopSignal> signal, std::uint64_t id) : signal_(std::move(signal)), id_(id) {}
  StopRegistration(StopRegistration&& other) noexcept : signal_(std::move(other.signal_)), id_(other.id_) {}
  StopRegistration& operator=(StopRegistration&& other) noexcept;
  StopRegistration(const StopRegistration&) = delete;
  StopRegistration& operator=(const StopRegistration&) = delete;
  ~StopRegistration() { release(); }
  void release() noexcept;

 private:
  std::weak_ptr<StopSignal> signal_;
  std::uint64_t id_ = 0;
};

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  // Use make_stop_signal: registrations hold weak references to the signal.
  explicit StopSignal(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool stopped() const { return stopped_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Sets the flag and runs every registered abort once, children included.
  // Later calls do nothing.
  void stop() noexcept;

  // Runs `abort` at the stop (at once, before returning, when already
  // stopped) unless the registration has gone first.
  [[nodiscard]] StopRegistration on_stop(std::function<void()> abort);

  // Waits `duration` unless a stop comes first. True when the whole time
  // passed without a stop: the caller may go on.
  boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration);

  // Waits until the stop.
  boost::asio::awaitable<void> wait();

 private:
  friend class StopRegistration;
  friend std::shared_ptr<StopSignal> make_child_stop(const std::shared_ptr<StopSignal>& parent);
  void unregister(std::uint64_t id) noexcept { aborts_.erase(id); }

  boost::asio::any_io_executor executor_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> aborts_;  // in registration order
  StopRegistration in_parent_;  // for a child: its link, dropped with it
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

inline StopSignalPtr make_stop_signal(boost::asio::any_io_executor executor) {
  return std::make_shared<StopSignal>(std::move(executor));
}

// A signal on the parent's loop that stops when `parent` stops, or on its
// own; its link to the parent goes with it.
StopSignalPtr make_child_stop(const StopSignalPtr& parent);

}  // namespace zorvane
