#pragma once
// The fake device program: its command line and its event lines on stdout.
// No Asio here.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvane::fake_device {

struct Options {
  std::uint16_t port = 0;  // first device's port; 0: each device on a free port
  unsigned count = 1;
  std::string model = "FakeDevice";
  // The largest payload this device takes in one message; the host's CNXN
  // may lower it, never raise it.
  std::uint32_t max_payload = 1024 * 1024;
  bool help = false;
};

// Parses argv; on failure returns nothing and sets `error`.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);
const char* usage_text();

// ro.product.model of device `index` (0-based) of `count`: the model as given
// for one device, "MODEL_N" (N from 1) for several, so that `adb devices -l`
// tells them apart by model too.
std::string model_of(const Options& options, unsigned index);

// Writes `event` as one compact line on stdout and flushes it.
void emit(const nlohmann::json& event);

}  // namespace zorvane::fake_device
