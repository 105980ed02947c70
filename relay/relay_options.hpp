#pragma once
// The command line of zorvane-relay. No I/O here.

#include <optional>
#include <string>

#include "listener.hpp"

namespace zorvane::product {

struct Options {
  kit::ListenAddress listen{"127.0.0.1", 8443};
  std::string cert_file;
  std::string key_file;
  std::string tokens_file;
  std::string state_file;  // empty: ports last until the relay exits
};

struct ParsedOptions {
  std::optional<Options> options;  // nothing with help or error
  bool help = false;
  std::string error;  // one line
};

ParsedOptions parse_options(int argc, const char* const* argv);
const char* usage_text();

}  // namespace zorvane::product
