#include "support/adb_server.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/wait.hpp"

namespace zorvane::test {
namespace {

// Puts everything run_program reported on one line, so a failure message shows adb's own words.
std::string describe(const ChildOutput& out) {
  return "exit status " + std::to_string(out.exit_status) + ", stdout: " + out.stdout_text +
         ", stderr: " + out.stderr_text;
}

std::string serial_of(std::uint16_t device_port) { return "127.0.0.1:" + std::to_string(device_port); }

}  // namespace

// Host and port come before the caller's arguments, which are appended unchanged.
ChildOutput adb_at(std::uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-H", "127.0.0.1", "-P", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("adb", all);
}

// Header lines and the daemon's "* ..." notices are skipped, and so is any line without both a
// serial and a state. After the state, words without a colon are ignored. A word is split at its
// first colon, so "model:Pixel_7" gives model → Pixel_7, and a repeated key overwrites the earlier
// value.
std::vector<ListedDevice> parse_long_listing(std::string_view adb_stdout) {
  std::vector<ListedDevice> devices;
  std::istringstream lines{std::string(adb_stdout)};
  std::string line;
  while (std::getline(lines, line)) {
    // Drops a carriage return left by CRLF output before the line is checked and split.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("List of devices") || line.starts_with("* ")) continue;
    std::istringstream words(line);
    ListedDevice device;
    if (!(words >> device.serial >> device.state)) continue;
    for (std::string word; words >> word;)
      if (const auto colon = word.find(':'); colon != std::string::npos)
        device.details[word.substr(0, colon)] = word.substr(colon + 1);
    devices.push_back(std::move(device));
  }
  return devices;
}

// The nullopt entries name variables to be unset; per the header, they would otherwise take
// precedence over the port.
std::vector<std::pair<std::string, std::optional<std::string>>> adb_environment(std::uint16_t port) {
  return {{"ANDROID_ADB_SERVER_PORT", std::to_string(port)},
          {"ADB_SERVER_SOCKET", std::nullopt},
          {"ANDROID_ADB_SERVER_ADDRESS", std::nullopt}};
}

// A start where adb could not run at all (ran false) throws just as a nonzero exit does, so an
// object only exists after adb reported a successful start-server.
AdbServer::AdbServer() : port_(closed_server_port()) {
  const ChildOutput started = run_program("adb", {"-P", std::to_string(port_), "start-server"});
  if (!started.ran || started.exit_status != 0)
    throw std::runtime_error("adb server on port " + std::to_string(port_) + " did not start: " + describe(started));
}

// The result of the kill is ignored; the server may already be gone after kill_server.
AdbServer::~AdbServer() { run_program("adb", {"-P", std::to_string(port_), "kill-server"}); }

namespace {

// "net:[4026531840]": which network namespace a process is in.
std::string network_namespace(const std::string& proc_entry) {
  std::string target(64, '\0');
  const ssize_t n = ::readlink((proc_entry + "/ns/net").c_str(), target.data(), target.size());
  // readlink does not terminate the text, so only the n bytes it returned are kept; a failed read
  // gives an empty string.
  return n > 0 ? target.substr(0, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

pid_t AdbServer::pid() const {
  // Its command line: adb -L tcp:PORT fork-server server --reply-fd N. Other
  // namespaces (other test runs) may have a server on the same port number.
  const std::string listen = std::string("tcp:") + std::to_string(port_) + '\0';
  // Processes are compared with the test's own namespace, so a server from another run on the same
  // port number is not taken for this one.
  const std::string ours = network_namespace("/proc/self");
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    // Entries of /proc that are not numbers, such as "self", give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || network_namespace("/proc/" + std::to_string(pid)) != ours) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // cmdline separates arguments with NUL bytes, so each search is bounded by NULs on both sides.
    // With port 5037, the trailing NUL in listen keeps "tcp:50370" from matching.
    if (cmdline.find(std::string(1, '\0') + "fork-server" + '\0') != std::string::npos &&
        cmdline.find('\0' + listen) != std::string::npos)
      return pid;
  }
  return 0;
}

void AdbServer::kill_server() const { run_program("adb", {"-P", std::to_string(port_), "kill-server"}); }

testing::AssertionResult AdbServer::start_again() const {
  // The start-server result is kept only for the failure message. Success means `devices` on this
  // port exits 0 within 30 seconds, whichever process ends up serving it.
  const ChildOutput started = run_program("adb", {"-P", std::to_string(port_), "start-server"});
  // A server that someone else started at the same moment makes ours fail
  // to bind; the one that won answers all the same.
  if (wait_until([&] { return adb({"devices"}).exit_status == 0; }, std::chrono::seconds(30)))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "adb server on port " << port_ << " did not start again: " << describe(started);
}

std::string AdbServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<ListedDevice> AdbServer::find_device(const std::string& serial) const {
  // Takes the first matching line from a fresh `devices -l` run. adb's exit status is not checked,
  // so a failed run lists nothing and gives nullopt.
  for (ListedDevice& device : parse_long_listing(adb({"devices", "-l"}).stdout_text))
    if (device.serial == serial) return std::move(device);
  return std::nullopt;
}

testing::AssertionResult AdbServer::wait_for_state(const std::string& serial, const std::string& state,
                                                   std::chrono::milliseconds timeout) const {
  std::string last;
  const bool reached = wait_until(
      [&] {
        const auto device = find_device(serial);
        last = device ? device->state : "(not listed)";
        // A parsed device always has a non-empty state, so an empty wanted state is met only when
        // the serial is absent.
        return device ? device->state == state : state.empty();
      },
      timeout);
  if (reached) return testing::AssertionSuccess();
  return testing::AssertionFailure() << serial << " did not reach state '" << state << "' in "
                                     << timeout.count() << " ms; last seen: " << last;
}

testing::AssertionResult AdbServer::connect(std::uint16_t device_port, const std::string& model,
                                            std::chrono::milliseconds timeout) const {
  const std::string serial = serial_of(device_port);
  const ChildOutput out = adb({"connect", serial});
  // Beyond exit status 0, the reply must also contain "connected to" before any polling starts.
  if (!out.ran || out.exit_status != 0 || out.stdout_text.find("connected to") == std::string::npos)
    return testing::AssertionFailure() << "adb connect " << serial << ": " << describe(out);
  std::optional<ListedDevice> last;
  const bool ready = wait_until(
      [&] {
        last = find_device(serial);
        // A device seen as offline, or with another model, keeps the wait going. A missing model
        // key reads as empty.
        return last && last->state == "device" && last->details["model"] == model;
      },
      timeout);
  if (ready) return testing::AssertionSuccess();
  return testing::AssertionFailure() << serial << " was not listed as a device with model " << model << " in "
                                     << timeout.count() << " ms; last seen: "
                                     << (last ? last->state + " model:" + last->details["model"] : "(not listed)");
}

testing::AssertionResult AdbServer::disconnect(std::uint16_t device_port, std::chrono::milliseconds timeout) const {
  const std::string serial = serial_of(device_port);
  const ChildOutput out = adb({"disconnect", serial});
  if (!out.ran || out.exit_status != 0) return testing::AssertionFailure() << "adb disconnect " << serial << ": " << describe(out);
  // An empty state makes wait_for_state wait until the serial has left the listing.
  return wait_for_state(serial, "", timeout);
}

}  // namespace zorvane::test
