#include "support/relay_process.hpp"

#include "app/spawn_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zorvane::test {

// The running relay: its pid, and what the reader thread has collected from
// its stdout and stderr.
struct RelayProcess::Child {
  pid_t pid = -1;
  bool reaped = false;
  std::thread reader;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<nlohmann::json> events;
  std::string stderr_text;
  bool output_closed = false;  // both pipes at end: the relay has gone
};

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(10);

std::string certs_dir() { return ZORVANE_TEST_CERTS; }

// Reads both pipes until both end; complete stdout lines become events.
void read_output(RelayProcess::Child& child, int out_fd, int err_fd) {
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
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(child.mutex);
      if (p.fd == err_fd) {
        child.stderr_text.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      partial.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        const std::string line = partial.substr(0, newline);
        partial.erase(0, newline + 1);
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || !event.is_object()) event = {{"event", "unparsed"}, {"line", line}};
        child.events.push_back(std::move(event));
      }
      child.changed.notify_all();
    }
  }
  std::lock_guard lock(child.mutex);
  child.output_closed = true;
  child.changed.notify_all();
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec: no other child of the test may hold the relay's pipes
    // open, or the reader would never see them end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

bool matches_fields(const nlohmann::json& event, const nlohmann::json& fields) {
  for (const auto& [name, value] : fields.items()) {
    const auto it = event.find(name);
    if (it == event.end() || *it != value) return false;
  }
  return true;
}

}  // namespace

EventMatch relay_event(std::string name, nlohmann::json fields) {
  return [name = std::move(name), fields = std::move(fields)](const nlohmann::json& event) {
    const auto it = event.find("event");
    return it != event.end() && *it == name && matches_fields(event, fields);
  };
}

RelayOptions relay_options(std::string target, std::vector<std::string> extra_args) {
  return RelayOptions{.target = std::move(target), .extra_args = std::move(extra_args)};
}

std::string test_cert_path(const std::string& name) { return certs_dir() + "/" + name; }

void trust_test_ca() {
  ::setenv("SSL_CERT_FILE", test_cert_path("ca.pem").c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

RelayProcess::RelayProcess(RelayOptions options) { start(std::move(options)); }

RelayProcess::~RelayProcess() { stop(SIGTERM); }

void RelayProcess::start(RelayOptions options) {
  const std::string stem =
      options.cert.find('/') != std::string::npos ? options.cert : test_cert_path(options.cert);
  std::vector<std::string> args = {ZORVANE_RELAY_BIN, "--cert", stem + ".pem", "--key", stem + ".key",
                                   "--token", options.token, "--port", std::to_string(options.port)};
  if (!options.target.empty()) {
    args.push_back("--target");
    args.push_back(options.target);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Pipe out, err;
  SpawnActions actions;
  SpawnAttributes attributes;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err.write_end, 2);
  // Sockets of the test must not live on in the relay: a connection the test
  // closes has to end for its peer too.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  auto child = std::make_unique<Child>();
  const int rc = ::posix_spawn(&child->pid, argv[0], &actions.actions, &attributes.attr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error(std::string("cannot start the relay: ") + std::strerror(rc));
  ::close(out.write_end);
  out.write_end = -1;
  ::close(err.write_end);
  err.write_end = -1;
  const int out_fd = std::exchange(out.read_end, -1);
  const int err_fd = std::exchange(err.read_end, -1);
  Child& c = *child;
  child->reader = std::thread([&c, out_fd, err_fd] { read_output(c, out_fd, err_fd); });
  child_ = std::move(child);

  nlohmann::json listening;
  {
    std::unique_lock lock(child_->mutex);
    child_->changed.wait_for(lock, START_TIMEOUT, [&] {
      for (const auto& event : child_->events)
        if (event.value("event", "") == "listening") listening = event;
      return !listening.is_null() || child_->output_closed;
    });
  }
  if (listening.is_null()) {
    stop(SIGKILL);
    throw std::runtime_error("the relay did not start listening; its stderr:\n" + stderr_text());
  }
  port_ = listening.value("port", std::uint16_t{0});
}

void RelayProcess::stop(int signal) {
  if (!child_) return;
  if (!child_->reaped) {
    ::kill(child_->pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    // Polls in small steps; the relay leaves at once on SIGTERM.
    while (::waitpid(child_->pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child_->pid, SIGKILL);
        ::waitpid(child_->pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child_->reaped = true;
  }
  if (child_->reader.joinable()) child_->reader.join();
}

void RelayProcess::kill() { stop(SIGKILL); }

void RelayProcess::restart_with(RelayOptions options) {
  stop(SIGTERM);
  child_.reset();
  options.port = port_;
  start(std::move(options));
}

std::string RelayProcess::base() const { return "wss://localhost:" + std::to_string(port_); }

std::vector<nlohmann::json> RelayProcess::events() const {
  std::lock_guard lock(child_->mutex);
  return child_->events;
}

bool RelayProcess::wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(child_->mutex);
  std::size_t checked = 0;
  return child_->changed.wait_for(lock, timeout, [&] {
    for (; checked < child_->events.size(); ++checked)
      if (match(child_->events[checked])) return true;
    return child_->output_closed;
  }) && checked < child_->events.size();
}

std::size_t RelayProcess::count_events(const EventMatch& match) const {
  std::lock_guard lock(child_->mutex);
  std::size_t n = 0;
  for (const auto& event : child_->events)
    if (match(event)) ++n;
  return n;
}

std::string RelayProcess::stderr_text() const {
  std::lock_guard lock(child_->mutex);
  return child_->stderr_text;
}

}  // namespace zorvane::test
