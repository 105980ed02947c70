#pragma once
// The development relay: what its parts share. Options from the command line,
// the scripted misbehaviours and the record of registered devices. The server
// plumbing (TLS, listener, connections, event lines) is the relay kit's. No
// Asio or Beast here.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::dev_relay {

// One step of a scripted peer: what the relay sends or does next.
struct ScriptItem {
  enum class Kind { binary, text, ping, close, wait, pause, ack };
  Kind kind = Kind::text;
  std::string payload;  // bytes for binary, text for text
  unsigned milliseconds = 0;  // for pause
};

struct Options {
  std::string cert_file;
  std::string key_file;
  std::string token;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8443;
  std::string target;  // host:port; empty: adb-client connections have nowhere to go
  std::uint16_t first_port = 22000;
  unsigned threads = 1;

  unsigned ping_ms = 0;
  unsigned refuse_status = 0;
  std::string refuse_role;
  bool hold_agents = false;
  std::optional<std::string> ack_port;  // raw JSON text; "none" leaves the member out
  bool ack_twice = false;
  bool close_agents_after_ack = false;
  std::optional<std::vector<ScriptItem>> agent_script;
  std::optional<std::vector<ScriptItem>> client_script;
  unsigned client_text_after_ms = 0;
};

struct ParsedOptions {
  std::optional<Options> options;
  std::string error;  // when there are none: one line
};
ParsedOptions parse_options(int argc, char** argv);
const char* usage_text();

struct ParsedScript {
  std::optional<std::vector<ScriptItem>> script;
  std::string error;  // when there is none: one line
};
// Comma-separated items: bin:HEX, text:STRING, ping, close, wait, pause:MS, and
// (agent scripts only) ack. A comma or backslash inside an item is written with
// a backslash before it.
ParsedScript parse_script(std::string_view text, bool allow_ack);

struct Device {
  std::string device_id;
  std::string model;
  std::uint16_t remote_port = 0;
  std::uint64_t connection_id = 0;  // the agent connection that registered it last
  bool online = false;
};

// Devices that ever registered with this relay process. Remote ports are
// handed out in order and stay with their device id for the life of the
// process, so a device that reconnects keeps its port. Thread-safe.
class Registry {
 public:
  explicit Registry(std::uint16_t first_port) : next_port_(first_port) {}
  std::uint16_t register_device(const std::string& device_id, const std::string& model,
                                std::uint64_t connection_id);
  // Marks the devices registered over `connection_id` as gone.
  void connection_ended(std::uint64_t connection_id);
  std::vector<Device> devices() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_port_;
  std::map<std::string, Device> devices_;
};

// The relay's own page: registered devices with their remote ports.
std::string render_device_page(const std::vector<Device>& devices);

}  // namespace zorvane::dev_relay
