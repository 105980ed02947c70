// Any relay text either is no register-ack, or gives a remotePort text that is
// itself compact JSON; and the register message of any serial/model parses back.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/utf8.hpp"
#include "fuzz_check.hpp"
#include "wire/relay_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto port = zorvane::wire::register_ack_port(text)) {
    const auto parsed = nlohmann::json::parse(*port, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded());
    FUZZ_CHECK(parsed.dump() == *port);
  }
  // Split the input into a serial and a model (as adb output would give them: valid UTF-8).
  const std::string valid = zorvane::to_valid_utf8(text);
  const auto cut = valid.size() / 2;
  const std::string serial = zorvane::to_valid_utf8(valid.substr(0, cut));
  const std::string model = zorvane::to_valid_utf8(valid.substr(cut));
  const auto message = nlohmann::json::parse(zorvane::wire::register_message(serial, model), nullptr, false);
  FUZZ_CHECK(message.is_object() && message.size() == 3);
  FUZZ_CHECK(message.at("type") == "register");
  FUZZ_CHECK(message.at("deviceId") == serial && message.at("model") == model);
  return 0;
}
