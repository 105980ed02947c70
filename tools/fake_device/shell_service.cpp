// "shell:COMMAND" runs one command and closes; "shell:" reads command lines
// from the host until `exit` (no prompt and no echo: there is no terminal).
// Shell protocol v1: stdout and stderr share the stream and no exit status
// travels back, which is all a device without the shell_v2 feature offers.

#include <deque>

#include "fake_device/shell_command.hpp"

namespace zorvane::fake_device {
namespace {

class ShellService final : public Service {
 public:
  ShellService(std::string_view command, bool interactive, DeviceContext& device)
      : device_(device), interactive_(interactive) {
    if (!interactive) take(run_command_line(command, device_));
  }

  void input(std::string_view bytes) override {
    // A one-shot command reads no stdin; what the host sends is dropped.
    if (!interactive_ || exited_) return;
    lines_.append(bytes);
    run_ready_lines();
  }

  bool holding_input() const override {
    return interactive_ && !exited_ && lines_.find('\n') != std::string::npos;
  }

  void output(std::string& out, std::size_t max) override {
    while (out.size() < max) {
      if (pending_.empty()) {
        run_ready_lines();
        if (pending_.empty()) return;
      }
      pending_.front().read_into(out, max - out.size());
      if (pending_.front().remaining() == 0) pending_.pop_front();
    }
  }

  bool finished() const override { return pending_.empty() && (!interactive_ || exited_); }

 private:
  void take(ShellOutcome outcome) {
    for (ByteSource& source : outcome.output) pending_.push_back(std::move(source));
    exited_ = exited_ || outcome.exit_shell;
  }

  // Runs queued lines while nothing is waiting to go out, so that one line's
  // output is never overtaken by the next one's.
  void run_ready_lines() {
    std::size_t newline;
    while (!exited_ && pending_.empty() && (newline = lines_.find('\n')) != std::string::npos) {
      std::string line = lines_.substr(0, newline);
      lines_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      take(run_command_line(line, device_));
    }
  }

  DeviceContext& device_;
  const bool interactive_;
  bool exited_ = false;
  std::string lines_;
  std::deque<ByteSource> pending_;
};

}  // namespace

std::unique_ptr<Service> make_shell_service(std::string_view command, bool interactive, DeviceContext& device) {
  return std::make_unique<ShellService>(command, interactive, device);
}

std::unique_ptr<Service> open_service(std::string_view name, DeviceContext& device) {
  // The host names the service with a terminating NUL.
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (name == "shell:") return make_shell_service({}, true, device);
  if (name.starts_with("shell:")) return make_shell_service(name.substr(6), false, device);
  if (name.starts_with("exec:")) return make_shell_service(name.substr(5), false, device);
  if (name == "sync:") return make_sync_service(device);
  return nullptr;
}

}  // namespace zorvane::fake_device
