// The one stop signal: what a stop reaches, and what it no longer reaches.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/stop_signal.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, RunsEachRegisteredAbortOnceAndNothingReleased) {
  boost::asio::io_context io;
  const StopSignalPtr stop = make_stop_signal(io.get_executor());
  std::vector<std::string> ran;
  StopRegistration first = stop->on_stop([&] { ran.push_back("first"); });
  StopRegistration released = stop->on_stop([&] { ran.push_back("released"); });
  StopRegistration last = stop->on_stop([&] { ran.push_back("last"); });
  released.release();
  {
    StopRegistration gone_with_its_scope = stop->on_stop([&] { ran.push_back("scope"); });
  }
  stop->stop();
  stop->stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
  // Registered after the stop: runs at once.
  StopRegistration late = stop->on_stop([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
}

TEST(StopSignal, AChildStopsWithItsParentAndAloneWithoutIt) {
  boost::asio::io_context io;
  const StopSignalPtr run = make_stop_signal(io.get_executor());
  const StopSignalPtr agent = make_child_stop(run);
  const StopSignalPtr other = make_child_stop(run);
  agent->stop();
  EXPECT_TRUE(agent->stopped());
  EXPECT_FALSE(run->stopped());
  EXPECT_FALSE(other->stopped());
  run->stop();
  EXPECT_TRUE(other->stopped());
  // A child that has gone leaves nothing behind in its parent.
  const StopSignalPtr parent = make_stop_signal(io.get_executor());
  make_child_stop(parent).reset();
  parent->stop();
  EXPECT_TRUE(parent->stopped());
}

TEST(StopSignal, APauseEndsAtTheStopAndSaysSo) {
  boost::asio::io_context io;
  const StopSignalPtr stop = make_stop_signal(io.get_executor());
  std::optional<bool> long_pause, short_pause;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { short_pause = co_await stop->pause(1ms); },
                        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { long_pause = co_await stop->pause(24h); },
                        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  while (!short_pause) io.run_one();
  EXPECT_TRUE(*short_pause) << "a pause that ran its course";
  EXPECT_FALSE(long_pause);
  stop->stop();
  io.run();  // returns only once the long pause has ended
  ASSERT_TRUE(long_pause);
  EXPECT_FALSE(*long_pause);
}

}  // namespace
}  // namespace zorvane
