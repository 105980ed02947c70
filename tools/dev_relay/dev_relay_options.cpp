// Command line of the development relay.

#include <charconv>
#include <functional>

#include "dev_relay/dev_relay.hpp"

namespace zorvane::dev_relay {
namespace {

// Accepts only a whole decimal number no greater than max: the end-pointer check rejects trailing
// text such as "12ms", and from_chars takes no sign or leading spaces, so "-1" and " 5" fail, as
// does a value too big for unsigned long.
bool parse_unsigned(std::string_view text, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out <= max;
}

// Gives -1 for any character outside 0-9, a-f and A-F, and the caller treats that as bad hex.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length is rejected before the loop, so hex[i + 1] is always in range. Each pair becomes
// one byte, e.g. "4a" gives 4*16+10 = 74. Empty input yields an empty string, so "bin:" alone
// sends an empty binary message.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Splits at unescaped commas and removes the escapes.
std::vector<std::string> split_items(std::string_view text) {
  // Starts with one empty item, so empty text gives a single empty item, which parse_script
  // rejects as unknown. A backslash at the very end has nothing after it and is kept as a plain
  // character. Example: "text:a\,b,ping" splits into "text:a,b" and "ping".
  std::vector<std::string> items(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      items.back().push_back(text[++i]);
    } else if (text[i] == ',') {
      items.emplace_back();
    } else {
      items.back().push_back(text[i]);
    }
  }
  return items;
}

}  // namespace

// Stops at the first bad item and returns no script at all, never a partial one. The error names
// the item after its escapes are removed.
ParsedScript parse_script(std::string_view text, bool allow_ack) {
  std::vector<ScriptItem> script;
  for (const std::string& item : split_items(text)) {
    ScriptItem step;
    const std::string_view word(item);
    unsigned long ms = 0;
    if (word.starts_with("bin:")) {
      auto bytes = decode_hex(word.substr(4));
      if (!bytes) return {std::nullopt, "bad hex in script item: " + item};
      step = {ScriptItem::Kind::binary, std::move(*bytes)};
    } else if (word.starts_with("text:")) {
      // Everything after "text:" is kept as written, including further colons or nothing at all.
      step = {ScriptItem::Kind::text, std::string(word.substr(5))};
    } else if (word == "ping") {
      step.kind = ScriptItem::Kind::ping;
    } else if (word == "close") {
      step.kind = ScriptItem::Kind::close;
    } else if (word == "wait") {
      step.kind = ScriptItem::Kind::wait;
    } else if (word.starts_with("pause:") && parse_unsigned(word.substr(6), 3'600'000, ms)) {
      step.kind = ScriptItem::Kind::pause;
      step.milliseconds = static_cast<unsigned>(ms);
    } else if (word == "ack" && allow_ack) {
      step.kind = ScriptItem::Kind::ack;
    } else {
      return {std::nullopt, "unknown script item: " + item};
    }
    script.push_back(std::move(step));
  }
  return {std::move(script), {}};
}

const char* usage_text() {
  return "usage: zorvane_dev_relay --cert FILE --key FILE --token TOKEN [options]\n"
         "  --listen ADDR             address to listen on (default 127.0.0.1)\n"
         "  --port N                  port (default 8443; 0 picks a free one)\n"
         "  --target HOST:PORT        TCP target each adb-client connection is joined to\n"
         "  --first-port N            first remote port handed out (default 22000)\n"
         "  --threads N               event-loop threads (default 1)\n"
         "misbehaviours, for tests:\n"
         "  --ping-ms N               ping every accepted WebSocket every N ms\n"
         "  --refuse-status N         refuse upgrades with HTTP status N\n"
         "  --refuse-role ROLE        with --refuse-status: refuse only this role\n"
         "  --hold-agents             read agent connections but never answer\n"
         "  --ack-port JSON           raw JSON for remotePort in acks ('none' leaves it out)\n"
         "  --ack-twice               send every register-ack twice\n"
         "  --close-agents-after-ack  close agent connections right after the ack\n"
         "  --agent-script ITEMS      send these items in place of each register-ack\n"
         "  --client-script ITEMS     play these items on adb-client connections instead of joining\n"
         "  --client-text-after-ms N  send a text message N ms into each joined adb-client connection\n"
         "ITEMS: comma-separated bin:HEX, text:STRING, ping, close, wait, pause:MS, ack (agent only);\n"
         "       a backslash escapes a comma or a backslash inside an item\n";
}

ParsedOptions parse_options(int argc, char** argv) {
  Options options;
  std::string error;
  // Each Setter stores its value in a field of options and returns false when the value is bad.
  const auto refuse = [](std::string line) { return ParsedOptions{std::nullopt, std::move(line)}; };
  using Setter = std::function<bool(std::string_view)>;
  // The field is captured by reference, so options must outlive the table. Because max never
  // exceeds the field's range (65535 for the uint16 ports), the cast cannot narrow. A value below
  // min fails even when it parses.
  const auto number = [](auto& field, unsigned long min, unsigned long max) {
    return Setter([&field, min, max](std::string_view v) {
      unsigned long n = 0;
      if (!parse_unsigned(v, max, n) || n < min) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    });
  };
  // The field is written before the check, so an empty value is stored and then refused. No caller
  // passes allow_empty.
  const auto text = [](std::string& field, bool allow_empty = false) {
    return Setter([&field, allow_empty](std::string_view v) {
      field = std::string(v);
      return allow_empty || !v.empty();
    });
  };
  // Puts parse_script's own message in error, so the refusal below shows why the script failed
  // instead of the generic "bad value". A successful script resets error to empty.
  const auto script = [&error](std::optional<std::vector<ScriptItem>>& field, bool allow_ack) {
    return Setter([&field, allow_ack, &error](std::string_view v) {
      ParsedScript parsed = parse_script(v, allow_ack);
      field = std::move(parsed.script);
      error = std::move(parsed.error);
      return field.has_value();
    });
  };
  const std::map<std::string, Setter, std::less<>> with_value = {
      {"--cert", text(options.cert_file)},
      {"--key", text(options.key_file)},
      {"--token", text(options.token)},
      {"--listen", text(options.listen)},
      {"--port", number(options.port, 0, 65535)},
      {"--target", text(options.target)},
      {"--first-port", number(options.first_port, 1, 65535)},
      {"--threads", number(options.threads, 1, 64)},
      {"--ping-ms", number(options.ping_ms, 1, 3'600'000)},
      {"--refuse-status", number(options.refuse_status, 100, 599)},
      {"--refuse-role", text(options.refuse_role)},
      {"--ack-port",
       [&](std::string_view v) {
         // An empty value is stored but refused, so it never reaches ack_text.
         options.ack_port = std::string(v);
         return !v.empty();
       }},
      {"--agent-script", script(options.agent_script, true)},
      {"--client-script", script(options.client_script, false)},
      {"--client-text-after-ms", number(options.client_text_after_ms, 1, 3'600'000)},
  };
  const std::map<std::string, bool*, std::less<>> flags = {
      {"--hold-agents", &options.hold_agents},
      {"--ack-twice", &options.ack_twice},
      {"--close-agents-after-ack", &options.close_agents_after_ack},
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    // Only arguments starting with "--" are split, at the first '=': "--token=a=b" gives the name
    // "--token" and the value "a=b".
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // A flag given with "=value" is not taken as a flag. It then misses the value table and is
    // refused as unknown.
    if (const auto flag = flags.find(arg); flag != flags.end() && !inline_value) {
      *flag->second = true;
      continue;
    }
    const auto option = with_value.find(arg);
    if (option == with_value.end()) return refuse("unknown option: " + std::string(argv[i]));
    if (!inline_value && i + 1 >= argc) return refuse("missing value for " + std::string(arg));
    // A separate value is taken from the next argument even when it begins with "--".
    const std::string_view value = inline_value ? *inline_value : std::string_view(argv[++i]);
    if (!option->second(value))
      return refuse(error.empty() ? "bad value for " + std::string(arg) + ": " + std::string(value) : error);
  }
  // Required options are checked after the loop, so order on the command line does not matter. A
  // repeated option keeps its last value.
  if (options.cert_file.empty() || options.key_file.empty()) return refuse("--cert and --key are required");
  // A relay joined to an adb server hands out control of the devices: it
  // never runs with a token that everyone could guess.
  if (options.token.empty()) return refuse("--token is required and may not be empty");
  // A refuse_status of 0 means the option was not given, since --refuse-status accepts nothing
  // below 100.
  if (!options.refuse_role.empty() && options.refuse_status == 0) return refuse("--refuse-role needs --refuse-status");
  return {std::move(options), {}};
}

}  // namespace zorvane::dev_relay
