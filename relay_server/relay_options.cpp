/*
 * Turns command-line arguments and config-file text into lists of Setting, then builds one Options
 * from them. The two parsers only check names against SETTING_NAMES. make_options checks every
 * value through apply, taking the file's settings first and the command line's after them, so a
 * later value overwrites an earlier one. The caller reads the config file and passes its text in.
 * Every error is a single line that says where the setting came from, either FILE:LINE or --name.
 */
#include "relay_server/relay_options.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

namespace zorvane::relay_server {
namespace {

// Every name of the config file, which is also a long option.
constexpr std::string_view SETTING_NAMES[] = {"listen",          "cert",           "key",
                                              "tokens",          "state",          "ports-per-token",
                                              "port-idle-days",  "idle-ping-seconds", "carry-ping-seconds",
                                              "connections-per-address", "token-failures", "threads"};

// A linear search over the names without their dashes. The command line strips "--" before calling
// it.
bool is_setting(std::string_view name) {
  return std::find(std::begin(SETTING_NAMES), std::end(SETTING_NAMES), name) != std::end(SETTING_NAMES);
}

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line endings parse
// too. "  a = b\r" becomes "a = b", and a blank line becomes an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The whole text must be digits within [low, high]. from_chars accepts no sign or leading space,
// and a trailing character fails the end check. With 1..36500, "30" gives 30, while "0", "30d" and
// " 30" give nothing.
std::optional<unsigned long> number_in(std::string_view text, unsigned long low, unsigned long high) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// Sets one value; an empty string, or why the value is bad.
std::string apply(Options& options, const Setting& s) {
  // An empty value is refused for every file except state, where it means no state file. The
  // command line refuses empty values before this point, so only `state =` in the config file can
  // clear it.
  const auto path = [&](std::string& field) -> std::string {
    if (s.value.empty() && s.name != "state") return "a file name is required";
    field = s.value;
    return {};
  };
  // The value is range-checked before it is cast to the field's own type, and the field is left
  // unchanged on error.
  const auto number = [&](auto& field, unsigned long low, unsigned long high) -> std::string {
    const auto value = number_in(s.value, low, high);
    if (!value) return "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
    return {};
  };
  if (s.name == "listen") {
    const auto address = kit::parse_listen_address(s.value);
    if (!address) return "expected HOST:PORT with an IP address, [IPv6]:PORT or localhost:PORT";
    options.listen = *address;
    return {};
  }
  if (s.name == "cert") return path(options.cert_file);
  if (s.name == "key") return path(options.key_file);
  if (s.name == "tokens") return path(options.tokens_file);
  if (s.name == "state") return path(options.state_file);
  if (s.name == "threads") return number(options.threads, 1, MAX_THREADS);
  Limits& limits = options.limits;
  // This is the count of remote ports from FIRST to LAST inclusive, hence the +1. A range of
  // 10000..10009 would allow at most 10.
  if (s.name == "ports-per-token") return number(limits.ports_per_token, 1, LAST_REMOTE_PORT - FIRST_REMOTE_PORT + 1);
  if (s.name == "port-idle-days") return number(limits.port_idle_days, 1, 36500);
  if (s.name == "connections-per-address") return number(limits.connections_per_address, 1, 1000000);
  // This is the only limit that may be 0.
  if (s.name == "token-failures") return number(limits.token_failures, 0, 1000000);
  // The value is parsed into an unsigned count of 1 to 86400, one second to one day, then stored
  // as a duration only if it passed.
  const auto seconds = [&](std::chrono::seconds& field) -> std::string {
    unsigned count = 0;
    std::string error = number(count, 1, 86400);
    if (error.empty()) field = std::chrono::seconds(count);
    return error;
  };
  if (s.name == "idle-ping-seconds") return seconds(limits.idle_ping);
  if (s.name == "carry-ping-seconds") return seconds(limits.carry_ping);
  return "unknown name";
}

}  // namespace

const char* usage_text() {
  return "usage: zorvane-relay [--config FILE] [--check] [--NAME VALUE ...]\n"
         "       zorvane-relay --init DIR --public HOST:PORT [--group NAME]\n"
         "  --init DIR               make what a relay needs in DIR: a self-signed certificate for HOST\n"
         "                           (cert.pem), its key (key.pem, 0600), a tokens file with one new\n"
         "                           token, and relay.conf listening on PORT of every address (one\n"
         "                           already there that names these files is kept); then print the\n"
         "                           certificate's pin and an invite to paste into Zorvane. Changes\n"
         "                           nothing, and exits 2, when a certificate, key or tokens file is there\n"
         "  --public HOST:PORT       with --init: the name or IP address and port that others reach the\n"
         "                           relay at ([IPv6]:PORT for IPv6)\n"
         "  --group NAME             with --init: key and tokens readable by group NAME (mode 0640)\n"
         "  --config FILE            settings, one `name = value` a line, # starts a comment line\n"
         "                           (default /etc/zorvane-relay/relay.conf; options win over it)\n"
         "  --check                  check the settings, files, certificate and key; print\n"
         "                           \"configuration ok\" and the certificate's pin and exit 0, or one\n"
         "                           line why and exit 2\n"
         "  --help                   this text\n"
         "Settings (in the file without the dashes):\n"
         "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8443; [::1]:PORT for IPv6;\n"
         "                           port 0 takes a free port, shown in the listening line)\n"
         "  --cert FILE              certificate chain, PEM (the server's certificate first); required\n"
         "  --key FILE               the certificate's private key, PEM; required\n"
         "  --tokens FILE            access tokens, one a line; blank lines and lines starting with #\n"
         "                           are skipped; a device registers only with a listed token; required\n"
         "  --state FILE             keeps the remote ports of devices across restarts\n"
         "  --ports-per-token N      remote ports one token may hold (default 1000)\n"
         "  --port-idle-days N       a port whose device has not registered for N days is released\n"
         "                           (default 30)\n"
         "  --idle-ping-seconds N    ping agent, ready data and unpaired client connections after N\n"
         "                           seconds without a frame, end them after as long again (default 30)\n"
         "  --carry-ping-seconds N   the same for both sides of a carry, ending the other side at once\n"
         "                           when one is lost (default 15)\n"
         "  --connections-per-address N  open connections from one source address (default 2048)\n"
         "  --token-failures N       wrong-token attempts from one address within a minute before each\n"
         "                           further one is answered 1 s later (default 10)\n"
         "  --threads N              event-loop threads; connections are spread across them (default:\n"
         "                           the number of processor cores)\n"
         "SIGHUP, or a change of the certificate or key file, reloads the pair; open connections\n"
         "stay. Events go to stdout, one JSON object a line; tokens appear only as a short hash.\n";
}

// argv[0] is skipped. --help returns at once, even when later arguments are bad. Otherwise the
// first error ends parsing, and the accepted settings keep their command-line order.
CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    if (arg == "--check") {
      result.check = true;
      continue;
    }
    std::optional<std::string_view> inline_value;
    // Splits at the first '=' only, so "--listen=[::1]:80" gives the name "--listen" and the value
    // "[::1]:80". A value may itself contain '='.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const bool config = arg == "--config";
    // A bare word, or a long option whose name is not a setting, is rejected, and the message
    // shows the argument as it was typed.
    if (!arg.starts_with("--") || (!config && !is_setting(arg.substr(2)))) {
      result.error = "unknown option " + std::string(argv[i]) + " (see --help)";
      return result;
    }
    if (!inline_value && i + 1 >= argc) {
      result.error = "missing value for " + std::string(arg);
      return result;
    }
    // The next argument is taken as the value whatever it looks like, so "--cert --check" sets the
    // cert file to "--check".
    const std::string_view value = inline_value ? *inline_value : std::string_view(argv[++i]);
    if (value.empty()) {
      result.error = "empty value for " + std::string(arg);
      return result;
    }
    // The name "--NAME" becomes the setting's place, and make_options uses its leading dashes to
    // choose the option form of the error.
    if (config)
      result.config_file = std::string(value);
    else
      result.settings.push_back({std::string(arg.substr(2)), std::string(value), std::string(arg)});
  }
  return result;
}

// Every line is counted, blank and comment lines included, so FILE:LINE matches the file. A last
// line without a newline is still read. A '#' counts only as the first non-blank character, and
// elsewhere it is part of the value.
ConfigText parse_config_text(std::string_view text, const std::string& file) {
  ConfigText result;
  int number = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = file + ":" + std::to_string(number);
    const auto eq = line.find('=');
    // When there is no '=', substr(0, npos) takes the whole line, which the message then shows.
    const std::string name(trimmed(line.substr(0, eq)));
    if (eq == std::string_view::npos) {
      result.error = where + ": " + name + ": expected name = value";
      return result;
    }
    if (!is_setting(name)) {
      result.error = where + ": unknown name " + name;
      return result;
    }
    // The value may be empty here. "state =" then means no state file, while "cert =" fails in
    // apply.
    result.settings.push_back({name, std::string(trimmed(line.substr(eq + 1))), where});
  }
  return result;
}

ParsedOptions make_options(const std::vector<Setting>& from_file, const std::vector<Setting>& from_command_line) {
  ParsedOptions result;
  Options options;
  // Within either list the last occurrence wins too. The first bad value stops everything,
  // whichever list it is in.
  for (const auto* list : {&from_file, &from_command_line}) {
    for (const Setting& setting : *list) {
      // For example, "bad --threads 0: expected a whole number from 1 to ..." for an option, or
      // "relay.conf:3: threads: expected ..." for a file line.
      if (const std::string why = apply(options, setting); !why.empty()) {
        // An option's place is its own name; a file's is FILE:LINE, then the name.
        result.error = setting.where.starts_with("--") ? "bad " + setting.where + " " + setting.value + ": " + why
                                                       : setting.where + ": " + setting.name + ": " + why;
        return result;
      }
    }
  }
  // These are checked only after both lists are applied, so a name given in either place is
  // enough. apply never stores an empty cert, key or tokens value, so only a setting that was
  // never given reaches this error.
  for (const auto& [name, field] : {std::pair{"cert", &options.cert_file}, std::pair{"key", &options.key_file},
                                    std::pair{"tokens", &options.tokens_file}}) {
    if (field->empty()) {
      result.error = "--" + std::string(name) + " FILE is required (or `" + name + " =` in the config file; see --help)";
      return result;
    }
  }
  result.options = std::move(options);
  return result;
}

}  // namespace zorvane::relay_server
