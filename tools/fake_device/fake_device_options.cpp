// Command line and event lines of the fake device.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "fake_device/adb_wire.hpp"
#include "fake_device/fake_device.hpp"

namespace zorvane::fake_device {
namespace {

// The whole text has to be one decimal number within [min, max]. `from_chars` takes no sign, and
// empty text is rejected before it is called.
bool parse_unsigned(std::string_view text, unsigned long min, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out >= min && out <= max;
}

// A model has to survive the banner (';' and '=' separate its fields) and the
// listing (adb shows anything but letters, digits and '_' as '_').
bool plain_model(std::string_view model) {
  if (model.empty()) return false;
  for (const char c : model)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

const char* usage_text() {
  return "usage: zorvane_fake_device [options]\n"
         "  --help            this text\n"
         "  --port N          port of the first device (default 0: every device on a free port);\n"
         "                    with --count, the devices take N, N+1, ...\n"
         "  --count N         devices to run, each on its own port (default 1)\n"
         "  --model M         ro.product.model (letters, digits, '_'); with --count > 1 the\n"
         "                    devices are M_1, M_2, ... (default FakeDevice)\n"
         "  --max-payload N   largest message payload taken (default 1048576, at least 4096)\n"
         "Listens on 127.0.0.1 only (an adb reverse too, or on an abstract Unix socket).\n"
         "One JSON event per line on stdout. Control lines on stdin (when it is a pipe or\n"
         "a terminal): 'stop I' closes device I's connections and stops listening, 'start\n"
         "I' listens again on the same port, 'drop I' closes its connections only. The\n"
         "end of stdin ends the program, as does SIGTERM.\n";
}

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    // Help wins at once: any arguments after it are not looked at.
    if (name == "--help" || name == "-h") {
      options.help = true;
      return options;
    }
    std::string_view value;
    // "--name=value" is split at its first '='. In every other case the next argument becomes the
    // value even if it looks like an option, so "--count --port" fails as a bad value for --count.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "missing value for " + std::string(name);
      return std::nullopt;
    }
    unsigned long n = 0;
    if (name == "--port" && parse_unsigned(value, 0, 65535, n)) {
      options.port = static_cast<std::uint16_t>(n);
    } else if (name == "--count" && parse_unsigned(value, 1, 1000, n)) {
      options.count = static_cast<unsigned>(n);
    } else if (name == "--model" && plain_model(value)) {
      options.model = std::string(value);
    } else if (name == "--max-payload" && parse_unsigned(value, adb::MAX_PAYLOAD_V1, 16 * 1024 * 1024, n)) {
      options.max_payload = static_cast<std::uint32_t>(n);
    } else if (name == "--port" || name == "--count" || name == "--model" || name == "--max-payload") {
      error = "bad value for " + std::string(name) + ": " + std::string(value);
      return std::nullopt;
    } else {
      error = "unknown option: " + std::string(name);
      return std::nullopt;
    }
  }
  // The sum is computed in unsigned int, so it cannot wrap at 16 bits: port 65530 with count 10
  // reaches 65539 and is refused.
  if (options.port != 0 && options.port + options.count - 1 > 65535) {
    error = "--port and --count go past port 65535";
    return std::nullopt;
  }
  return options;
}

std::string model_of(const Options& options, unsigned index) {
  // A single device keeps the model as given. With a count of 3, index 1 becomes "FakeDevice_2".
  return options.count == 1 ? options.model : options.model + "_" + std::to_string(index + 1);
}

void emit(const nlohmann::json& event) {
  // Texts from the host may hold invalid UTF-8; the line must still be JSON.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing makes each event reach a reader on a pipe as soon as it is written.
  std::fflush(stdout);
}

}  // namespace zorvane::fake_device
