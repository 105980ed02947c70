/*
 * Starts the fake device program with a control input and waits for one listening event per device
 * to learn its port and model. stop, start and drop are sent as "VERB INDEX" lines on the child's
 * stdin, and the program's next answer tells whether each took effect.
 */
#include "support/fake_device_process.hpp"

#include <signal.h>

#include <stdexcept>

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);
constexpr auto CONTROL_TIMEOUT = std::chrono::seconds(30);

// Device ports are not fixed here: each comes from that device's listening event.
std::vector<std::string> command_line(const FakeDeviceOptions& options) {
  std::vector<std::string> args = {ZORVANE_FAKE_DEVICE_BIN, "--port", "0", "--count", std::to_string(options.count),
                                   "--model", options.model};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

}  // namespace

FakeDeviceProcess::FakeDeviceProcess(FakeDeviceOptions options) : child_(command_line(options), true) {
  devices_.resize(options.count);
  for (unsigned i = 0; i < options.count; ++i) {
    // Each wait searches from the first event, so devices may report in any order; each has up to
    // 30 s.
    const auto listening = child_.wait_for(event_named("listening", {{"device", i}}), START_TIMEOUT);
    if (!listening) {
      // SIGKILL reaps the child and joins the reader, so the stderr below is complete. child_'s
      // destructor, run as this throws, then finds it reaped.
      child_.stop(SIGKILL);
      throw std::runtime_error("the fake device did not start listening; its stderr:\n" + child_.stderr_text());
    }
    devices_[i] = {listening->at("port").get<std::uint16_t>(), listening->at("model").get<std::string>()};
  }
}

std::string FakeDeviceProcess::serial(std::size_t device) const { return "127.0.0.1:" + std::to_string(port(device)); }

bool FakeDeviceProcess::control(const std::string& verb, std::size_t device, const EventMatch& confirmation) {
  // Only events after this point count, so the start-up listening event can never confirm a later
  // start_device.
  const std::size_t from = child_.event_count();
  if (!child_.send_line(verb + " " + std::to_string(device))) return false;
  // A refused line (say, the port was taken meanwhile) answers at once.
  const EventMatch refused = event_named("control-error");
  const auto answer = child_.wait_for(
      [&](const nlohmann::json& event) { return confirmation(event) || refused(event); }, CONTROL_TIMEOUT, from);
  return answer && confirmation(*answer);
}

bool FakeDeviceProcess::stop_device(std::size_t device) {
  return control("stop", device, event_named("stopped", {{"device", device}}));
}

bool FakeDeviceProcess::start_device(std::size_t device) {
  // A listening event on a different port does not confirm the start.
  return control("start", device, event_named("listening", {{"device", device}, {"port", port(device)}}));
}

bool FakeDeviceProcess::drop_device(std::size_t device) {
  return control("drop", device, event_named("dropped", {{"device", device}}));
}

}  // namespace zorvane::test
