/*
 * Runs a child with its stdout and stderr on pipes and, optionally, its stdin on a socket. A
 * reader thread turns each complete stdout line into a JSON event and keeps stderr as text, under
 * a mutex with a condition variable that wakes waiters. Tests query or wait on the event list by
 * position. stop signals and reaps the child, then joins the reader, which ends once both pipes
 * close.
 */
#include "support/event_child.hpp"

#include "app/spawn_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace zorvane::test {

// Kept on the heap so that its address stays fixed for the reader thread. pid, reaped and
// control_fd belong to the owning object; the fields from the mutex down are shared with the
// reader and read or written only under the mutex.
struct EventChild::State {
  pid_t pid = -1;
  bool reaped = false;
  int control_fd = -1;  // our end of the child's stdin, when it has one
  std::thread reader;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<nlohmann::json> events;
  std::string stderr_text;
  bool output_closed = false;  // both pipes at end: the child has gone
};

namespace {

constexpr auto STOP_TIMEOUT = std::chrono::seconds(10);

// Reads both pipes until both end; complete stdout lines become events.
void read_output(EventChild::State& child, int out_fd, int err_fd) {
  // Waits without a deadline. The loop ends only when both pipes have reached their end, or when
  // poll fails with anything but EINTR.
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::string partial;
  std::array<char, 65536> chunk{};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // POLLHUP and POLLERR also lead to a read, so a closed pipe is read to its zero-byte end and
      // closed there. Its fd becomes -1, which poll then ignores.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_count;
        continue;
      }
      // The lock is held for one chunk at a time, so the test can read between chunks.
      std::lock_guard lock(child.mutex);
      if (p.fd == err_fd) {
        child.stderr_text.append(chunk.data(), static_cast<std::size_t>(n));
        // A stderr chunk skips the notify below: waiters wake only for stdout and for the end.
        continue;
      }
      // `partial` carries an unfinished line across reads. For example, chunks `{"a":1}\n{"b"` and
      // `:2}\n` give two events. Text left without a newline at the end never becomes an event.
      partial.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        const std::string line = partial.substr(0, newline);
        partial.erase(0, newline + 1);
        auto event = nlohmann::json::parse(line, nullptr, false);
        // A line that is not a JSON object still becomes an event, so that positions and counts
        // cover every line.
        if (event.is_discarded() || !event.is_object()) event = {{"event", "unparsed"}, {"line", line}};
        child.events.push_back(std::move(event));
      }
      child.changed.notify_all();
    }
  }
  std::lock_guard lock(child.mutex);
  // Also wakes any wait_for, which then gives up instead of waiting out its timeout.
  child.output_closed = true;
  child.changed.notify_all();
}

// Both ends close-on-exec: no other child of the test may hold them open, or
// the reader would never see the output end (nor the child its input).
struct Channel {
  enum class Kind { pipe, socket };
  int ours = -1;    // the read end of a pipe
  int theirs = -1;  // the write end of a pipe
  // fds[0] is the test's end and fds[1] the child's. A socketpair's ends both read and write, so
  // the test sends on fds[0].
  explicit Channel(Kind kind) {
    int fds[2];
    // A socket rather than a pipe for the child's input, so that writing to a
    // child that has gone fails (MSG_NOSIGNAL) instead of raising SIGPIPE in
    // the test.
    const int rc = kind == Kind::pipe ? ::pipe2(fds, O_CLOEXEC)
                                      : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (rc != 0) throw std::runtime_error(std::string("cannot make a channel: ") + std::strerror(errno));
    ours = fds[0];
    theirs = fds[1];
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    close_theirs();
    if (ours >= 0) ::close(ours);
  }
  // Called in the parent after spawning. Without it, the parent's copy of the write end would keep
  // the pipe open, and the reader would never see the end.
  void close_theirs() {
    if (theirs >= 0) ::close(std::exchange(theirs, -1));
  }
  // Hands the fd out of the Channel so its destructor no longer closes it.
  int release_ours() { return std::exchange(ours, -1); }
};

// Each member of `fields` must be present with an equal value; members the event has beyond those
// are ignored, and empty `fields` match any event.
bool matches_fields(const nlohmann::json& event, const nlohmann::json& fields) {
  for (const auto& [name, value] : fields.items()) {
    const auto it = event.find(name);
    if (it == event.end() || *it != value) return false;
  }
  return true;
}

}  // namespace

EventMatch event_named(std::string name, nlohmann::json fields) {
  return [name = std::move(name), fields = std::move(fields)](const nlohmann::json& event) {
    const auto it = event.find("event");
    return it != event.end() && *it == name && matches_fields(event, fields);
  };
}

EventChild::EventChild(std::vector<std::string> args, bool control_input) : state_(std::make_unique<State>()) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Channel out(Channel::Kind::pipe), err(Channel::Kind::pipe);
  std::optional<Channel> input;
  if (control_input) input.emplace(Channel::Kind::socket);
  SpawnActions actions;
  SpawnAttributes attributes;
  if (input)
    posix_spawn_file_actions_adddup2(&actions.actions, input->theirs, 0);
  else
    posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out.theirs, 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err.theirs, 2);
  // Sockets of the test must not live on in the child: a connection the test
  // closes has to end for its peer too.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  // argv points into `args`, which outlives the call. If this throws, the Channels' destructors
  // close both ends of every pipe and socket.
  const int rc = ::posix_spawn(&state_->pid, argv[0], &actions.actions, &attributes.attr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
  out.close_theirs();
  err.close_theirs();
  if (input) {
    input->close_theirs();
    state_->control_fd = input->release_ours();
  }
  const int out_fd = out.release_ours();
  const int err_fd = err.release_ours();
  State& s = *state_;
  // The thread is started last, so a throw earlier never leaves a reader running.
  state_->reader = std::thread([&s, out_fd, err_fd] { read_output(s, out_fd, err_fd); });
}

EventChild::~EventChild() { stop(SIGTERM); }

void EventChild::stop(int signal) {
  // Only the first call signals and reaps. Every call still closes the control input and joins the
  // reader, which later calls find already done.
  if (!state_->reaped) {
    ::kill(state_->pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    // Polls in small steps; our programs leave at once on SIGTERM.
    while (::waitpid(state_->pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(state_->pid, SIGKILL);
        ::waitpid(state_->pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state_->reaped = true;
  }
  // Closing the control socket ends the child's stdin.
  if (state_->control_fd >= 0) ::close(std::exchange(state_->control_fd, -1));
  if (state_->reader.joinable()) state_->reader.join();
}

pid_t EventChild::pid() const { return state_->pid; }

std::vector<nlohmann::json> EventChild::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::size_t EventChild::event_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->events.size();
}

std::size_t EventChild::count_events(const EventMatch& match) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& event : state_->events)
    if (match(event)) ++n;
  return n;
}

std::optional<nlohmann::json> EventChild::wait_for(const EventMatch& match, std::chrono::milliseconds timeout,
                                                   std::size_t from) const {
  std::unique_lock lock(state_->mutex);
  std::size_t checked = from;
  // `checked` survives wakeups, so each event is tested once. For example, with from = 3 and event
  // 4 the first match, the predicate stops at 4 and that event is returned.
  const bool found = state_->changed.wait_for(lock, timeout, [&] {
    for (; checked < state_->events.size(); ++checked)
      if (match(state_->events[checked])) return true;
    return state_->output_closed;
  }) && checked < state_->events.size();
  if (!found) return std::nullopt;
  return state_->events[checked];
}

bool EventChild::output_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->output_closed;
}

std::string EventChild::stderr_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->stderr_text;
}

bool EventChild::send_line(const std::string& line) const {
  if (state_->control_fd < 0) return false;
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a send to a gone child fail with an error instead of raising SIGPIPE.
    // Partial sends loop until the whole line is written.
    const ssize_t n = ::send(state_->control_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zorvane::test
