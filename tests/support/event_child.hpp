#pragma once
// A program of ours run as a child process of a test, which reports what it
// does as one JSON event per line on stdout (the development relay, the fake
// device). A reader thread collects the events and stderr; tests wait on
// events with a deadline. The object owns the child: the destructor stops it
// by pid (SIGTERM, SIGKILL after a while) and waits for it. Its methods may
// be called from any thread of the test.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvane::test {

using EventMatch = std::function<bool(const nlohmann::json&)>;

// Matches events named `name` whose members include every member of `fields`
// with an equal value, e.g. event_named("stored", {{"device", 0}}).
EventMatch event_named(std::string name, nlohmann::json fields = nlohmann::json::object());

class EventChild {
 public:
  // Starts argv[0] (a path) with stdout and stderr read by the reader thread.
  // With `control_input`, the child's stdin is a stream the test writes lines
  // to (send_line) and that ends when the test process goes; otherwise it is
  // /dev/null. Throws std::runtime_error when the child cannot be started.
  EventChild(std::vector<std::string> argv, bool control_input);
  ~EventChild();
  EventChild(const EventChild&) = delete;
  EventChild& operator=(const EventChild&) = delete;

  pid_t pid() const;
  std::vector<nlohmann::json> events() const;
  std::size_t event_count() const;
  std::size_t count_events(const EventMatch& match) const;
  // The first event at position `from` or later that matches, waiting up to
  // `timeout`; nothing when time runs out or the child has gone first.
  std::optional<nlohmann::json> wait_for(const EventMatch& match, std::chrono::milliseconds timeout,
                                         std::size_t from = 0) const;
  bool wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const {
    return wait_for(match, timeout).has_value();
  }
  // True once the child has closed its output (it has exited).
  bool output_closed() const;
  std::string stderr_text() const;

  // Writes `line` and a newline to the child's stdin; false when it has no
  // control input or it is gone.
  bool send_line(const std::string& line) const;

  // Sends `signal`, waits for the child (SIGKILL after 10 s) and for the
  // reader thread. Later calls do nothing.
  void stop(int signal);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zorvane::test
