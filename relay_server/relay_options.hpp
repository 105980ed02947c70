#pragma once
// What zorvane-relay is told to do: the config file's settings and the
// command line's options, which have the same names (options win). No I/O
// here: the caller reads the config file.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_kit/listener.hpp"
#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

struct Limits {
  std::size_t ports_per_token = PORTS_PER_TOKEN;
  unsigned port_idle_days = PORT_IDLE_DAYS;
  std::chrono::seconds idle_ping = IDLE_PING;
  std::chrono::seconds carry_ping = CARRY_PING;
  std::size_t connections_per_address = CONNECTIONS_PER_ADDRESS;
  unsigned token_failures = TOKEN_FAILURES;
};

struct Options {
  kit::ListenAddress listen{"127.0.0.1", 8443};
  std::string cert_file{};
  std::string key_file{};
  std::string tokens_file{};
  std::string state_file{};  // empty: ports last until the relay exits
  Limits limits{};
  unsigned threads = 0;  // event-loop threads; 0: one per processor core
};

// One `name = value`, and where it was given ("FILE:LINE" or "--name"), for
// the error line.
struct Setting {
  std::string name;
  std::string value;
  std::string where;
};

struct CommandLine {
  std::vector<Setting> settings;
  std::optional<std::string> config_file;  // --config FILE
  bool help = false;
  bool check = false;
  std::string error;  // one line
};

CommandLine parse_command_line(int argc, const char* const* argv);

struct ConfigText {
  std::vector<Setting> settings;
  std::string error;  // one line: file, line number and name
};

// Lines `name = value`; blank lines and lines starting with '#' skipped.
// An unknown name is an error here; values are checked by make_options.
ConfigText parse_config_text(std::string_view text, const std::string& file);

struct ParsedOptions {
  std::optional<Options> options;  // nothing with an error
  std::string error;               // one line
};

// The file's settings, then the command line's over them; the certificate,
// key and tokens files are required.
ParsedOptions make_options(const std::vector<Setting>& from_file, const std::vector<Setting>& from_command_line);

const char* usage_text();

}  // namespace zorvane::relay_server
