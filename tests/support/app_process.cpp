#include "support/app_process.hpp"

#include "app/spawn_setup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fake_adb.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(15);

bool replaced(const std::string& entry) {
  for (const char* name :
       {"PATH=", "DISPLAY=", "WAYLAND_DISPLAY=", "SSL_CERT_FILE=", "SSL_CERT_DIR=", "XDG_CONFIG_HOME="})
    if (entry.starts_with(name)) return true;
  return false;
}

std::vector<std::string> app_environment(const FakeAdb& adb, const AppOptions& options,
                                         const std::string& config_home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = replaced(entry);
    for (const auto& [name, value] : options.env) overridden = overridden || entry.starts_with(name + "=");
    if (!overridden) env.push_back(entry);
  }
  // The caller's pairs go first: getenv takes the first of two equal names.
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  env.push_back("PATH=" + adb.path_env());
  env.push_back(std::string("SSL_CERT_FILE=") + ZORVANE_TEST_CERTS + "/ca.pem");
  // Settings the user of this machine made must not reach a test's program.
  env.push_back("XDG_CONFIG_HOME=" + config_home);
  return env;
}

}  // namespace

AppProcess::AppProcess(const FakeAdb& adb, AppOptions options) {
  const std::string output_path = dir_.file("output.txt");

  std::vector<std::string> env = app_environment(adb, options, dir_.path + "/config");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = options.program;
  char* argv[] = {program.data(), nullptr};

  SpawnActions spawn;
  posix_spawn_file_actions_t& actions = spawn.actions;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // No socket of the test may live on in the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const SpawnAttributes attributes;
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes.attr, argv, envp.data());
  if (rc != 0) throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(rc));

  if (!options.wait_ready) return;
  // The start-up line comes after the control-server thread was started, and
  // our connection is answered only by whoever holds the port: so wait for
  // both, and for the program to still be running.
  const bool up = wait_until(
      [&] { return exited() || (output().find("127.0.0.1:8765") != std::string::npos && port_accepts(8765)); },
      START_TIMEOUT);
  if (!up || exited()) {
    const std::string text = output();
    stop();
    throw std::runtime_error("the program did not come up; its output:\n" + text);
  }
}

AppProcess::~AppProcess() { stop(); }

std::string AppProcess::output() const {
  std::ifstream in(dir_.file("output.txt"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool AppProcess::exited() {
  if (reaped_) return true;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

int AppProcess::stop() {
  if (pid_ <= 0 || exited()) return status_;
  ::kill(pid_, SIGTERM);
  if (!wait_until([&] { return exited(); }, STOP_TIMEOUT)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return status_;
}

}  // namespace zorvane::test
