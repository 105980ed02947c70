/*
 * Runs the hostile relay script as a python3 child with the test certificate and one --case
 * argument per case, its stdout piped back to this process. A reader thread splits that stdout
 * into lines, parses each as a JSON event and appends it under the mutex, waking the condition
 * variable. The constructor blocks until a "listening" event gives the port, so base() is usable
 * once construction returns. Waits and counts scan the same event list. The destructor kills and
 * reaps the child before joining the reader.
 */
#include "hostile_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);

}  // namespace

HostilePeer::HostilePeer(const std::vector<std::pair<std::string, std::string>>& cases,
                         const std::vector<std::string>& extra_args) {
  const std::string certs = ZORVANE_TEST_CERTS;
  std::vector<std::string> args = {"python3", std::string(ZORVANE_SOURCE_DIR) + "/tools/hostile/hostile_relay.py",
                                   "--cert", certs + "/localhost.pem", "--key", certs + "/localhost.key"};
  // Each case becomes one argument of the form key=items.
  for (const auto& [key, items] : cases) {
    args.push_back("--case");
    args.push_back(key + "=" + items);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // The argv pointers point into the strings of args, which must stay unchanged until the spawn
  // has run.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The write end becomes the child's stdout. The parent closes its own copy right after the
  // spawn, so the reader sees end of file once the child is gone.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // No socket of the test may live on in the peer.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(rc));
  }
  // The reader owns the read end and closes it when it reaches end of file.
  reader_ = std::thread([this, fd = out[0]] { read_events(fd); });

  nlohmann::json listening;
  // If the child exits before listening, ended_ cuts this wait short and the constructor throws.
  const bool up = wait_for_event(
      [&](const nlohmann::json& event) {
        if (event.value("event", "") != "listening") return false;
        listening = event;
        return true;
      },
      START_TIMEOUT);
  if (!up) throw std::runtime_error("the hostile peer did not start listening");
  // A listening event without a port leaves port_ at 0.
  port_ = listening.value("port", std::uint16_t{0});
}

HostilePeer::~HostilePeer() {
  if (pid_ > 0) {
    // It keeps nothing worth a tidy exit, and SIGKILL cannot be ignored.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Joining cannot hang on a live child: the kill closes the child's stdout, so the read returns
  // 0.
  if (reader_.joinable()) reader_.join();
}

void HostilePeer::read_events(int fd) {
  std::string partial;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(chunk.data(), static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    // Bytes after the last newline stay in partial until a later read completes the line. Lines
    // that are not JSON objects become "unparsed" events that keep the raw text.
    for (std::size_t newline; (newline = partial.find('\n')) != std::string::npos;) {
      auto event = nlohmann::json::parse(partial.substr(0, newline), nullptr, false);
      if (event.is_discarded() || !event.is_object()) event = {{"event", "unparsed"}, {"line", partial.substr(0, newline)}};
      events_.push_back(std::move(event));
      partial.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool HostilePeer::wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  bool found = false;
  // checked persists across wakeups, so each event is matched only once. The wait ends on a match,
  // on the reader's end, or on the timeout, and in the last two cases it returns false.
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < events_.size() && !found; ++checked) found = match(events_[checked]);
    return found || ended_;
  });
  return found;
}

std::size_t HostilePeer::count_events(const EventMatch& match) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& event : events_)
    if (match(event)) ++n;
  return n;
}

std::vector<nlohmann::json> HostilePeer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

long long HostilePeer::connection_id(const std::string& role, const std::string& key) const {
  // Matches against a copy taken under the lock, in arrival order, so the first open event wins.
  for (const auto& event : events())
    if (relay_event("open", {{"role", role}, {"key", key}})(event)) return event.at("id").get<long long>();
  return -1;
}

}  // namespace zorvane::test
