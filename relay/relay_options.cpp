/*
 * Turns the relay's command line into Options: each known flag takes its value either after '=' or
 * from the next argument, the listen text is parsed only after every flag is read, and the three
 * file flags must then be set. Arguments are read left to right, and the first help flag or error
 * met ends parsing; an error leaves a one-line message and no options.
 */
#include "relay_options.hpp"

#include <functional>
#include <map>
#include <string_view>

namespace zorvane::product {

const char* usage_text() {
  return "usage: zorvane-relay --cert FILE --key FILE --tokens FILE [--listen HOST:PORT] [--state FILE]\n"
         "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8443; [::1]:PORT for IPv6;\n"
         "                      port 0 takes a free port, shown in the listening line)\n"
         "  --cert FILE         certificate chain, PEM (the server's certificate first)\n"
         "  --key FILE          the certificate's private key, PEM\n"
         "  --tokens FILE       access tokens, one a line; blank lines and lines starting with #\n"
         "                      are skipped; a device registers only with a listed token\n"
         "  --state FILE        keeps the remote ports of devices across restarts\n"
         "  --help              this text\n"
         "Events go to stdout, one JSON object a line; tokens appear only as a short hash.\n";
}

ParsedOptions parse_options(int argc, const char* const* argv) {
  ParsedOptions result;
  Options options;
  std::string listen_text;
  // Maps each flag to the field its value goes to; std::less<> lets a string_view look it up
  // without a copy. A flag given twice keeps its last value.
  const std::map<std::string, std::string*, std::less<>> with_value = {
      {"--listen", &listen_text},      {"--cert", &options.cert_file}, {"--key", &options.key_file},
      {"--tokens", &options.tokens_file}, {"--state", &options.state_file},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Checked before the lookup, so help wins only when it comes before any bad argument.
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    std::optional<std::string_view> inline_value;
    // Only a '--' argument splits, at its first '=': '--state=a=b' gives the flag '--state' and
    // the value 'a=b'.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto option = with_value.find(arg);
    if (option == with_value.end()) {
      result.error = "unknown option " + std::string(argv[i]) + " (see --help)";
      return result;
    }
    // A flag that is the last argument and has no '=' has nothing to take.
    if (!inline_value && i + 1 >= argc) {
      result.error = "missing value for " + std::string(arg);
      return result;
    }
    // The ++i consumes the next argument as the value, so it is not read as a flag even when it
    // starts with '--'.
    const std::string_view value = inline_value ? *inline_value : std::string_view(argv[++i]);
    if (value.empty()) {
      result.error = "empty value for " + std::string(arg);
      return result;
    }
    *option->second = std::string(value);
  }
  if (!listen_text.empty()) {
    const auto address = kit::parse_listen_address(listen_text);
    if (!address) {
      result.error = "bad --listen " + listen_text + ": expected HOST:PORT with an IP address, [IPv6]:PORT or localhost:PORT";
      return result;
    }
    options.listen = *address;
  }
  // The state file is not among them: when it is empty, the table lives in memory only.
  for (const auto& [name, field] : {std::pair{"--cert", &options.cert_file}, std::pair{"--key", &options.key_file},
                                    std::pair{"--tokens", &options.tokens_file}}) {
    if (field->empty()) {
      result.error = std::string(name) + " FILE is required (see --help)";
      return result;
    }
  }
  result.options = std::move(options);
  return result;
}

}  // namespace zorvane::product
