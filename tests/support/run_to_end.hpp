#pragma once
// Drives one awaitable to its end on an event loop of the test's own thread
// and hands back its result. An exception it throws comes out of the call, so
// a failure inside a coroutine fails the test instead of vanishing.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace zorvane::test {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* result) {
  result->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `context` until `task` and everything else on it has ended; the
// context may be used again afterwards (objects made on it stay usable).
template <class T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(context, detail::store_result(std::move(task), &result),
                          [&failure](std::exception_ptr e) { failure = e; });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// The same on a fresh event loop.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  return run_to_end(context, std::move(task));
}

// Runs `scenario` on a fresh loop for at most `limit`; false when it had not
// finished by then (what it left open is closed with the loop).
inline bool run_scenario(const std::function<boost::asio::awaitable<void>()>& scenario,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  boost::asio::io_context context;
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, scenario(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  context.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return finished;
}

}  // namespace zorvane::test
