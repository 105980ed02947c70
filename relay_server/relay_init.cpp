/*
 * Sets up a new relay directory from the command line. It parses --init, --public and --group, and
 * refuses to overwrite an existing certificate, key or tokens file. It then makes a self-signed
 * certificate and a token and writes the key, tokens, certificate and, when there is none yet, the
 * config file. If any write fails, the files already written are removed. On success it prints the
 * certificate pin and an owner invite built from the public host and port.
 */
#include "relay_server/relay_init.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_io.hpp"
#include "relay_kit/listener.hpp"
#include "relay_server/relay_options.hpp"
#include "relay_server/self_signed.hpp"
#include "wire/authority.hpp"
#include "wire/invite.hpp"

namespace zorvane::relay_server {
namespace {

struct InitCommand {
  std::filesystem::path dir;
  // The host is stored without brackets; config_text relies on that when it looks for a ':'.
  std::string host;  // IPv6 without brackets
  bool host_is_ip = false;
  std::uint16_t port = 443;
  std::optional<std::string> group;
};

struct InitParse {
  std::optional<InitCommand> command;
  std::string error;  // one line
};

InitParse refuse(std::string line) { return {std::nullopt, std::move(line)}; }

// Decides whether the certificate names the host as an IP address or as a DNS name.
bool is_ip_literal(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Takes each option either as "--name value" or as "--name=value". A repeated option keeps its
// last value.
InitParse parse_init(int argc, const char* const* argv) {
  std::optional<std::string> dir, reached_at, group;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    // Only arguments beginning with "--" are split at '=', so a separate value may itself contain
    // '='.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    std::optional<std::string>* slot = arg == "--init" ? &dir : arg == "--public" ? &reached_at
                                                             : arg == "--group"  ? &group
                                                                                 : nullptr;
    // Every other argument is refused, positional ones included.
    if (slot == nullptr) return refuse("--init takes only --public and --group, not " + std::string(argv[i]));
    if (!inline_value && i + 1 >= argc) return refuse("missing value for " + std::string(arg));
    const std::string_view value = inline_value ? *inline_value : std::string_view(argv[++i]);
    if (value.empty()) return refuse("empty value for " + std::string(arg));
    *slot = std::string(value);
  }
  if (!reached_at)
    return refuse("--init needs --public HOST:PORT, the name or address and port at which others reach the relay");
  // A HOST without a port gets 443.
  const wire::HostPortResult place = wire::read_host_port(*reached_at, 443);
  if (!place.host_port)
    return refuse("bad --public " + *reached_at + ": expected HOST:PORT with a name, an IPv4 address or [IPv6]");

  InitCommand command;
  // A trailing slash leaves an empty filename after normalising: "/srv/relay/" becomes
  // "/srv/relay" on the next line.
  command.dir = std::filesystem::absolute(*dir).lexically_normal();
  if (!command.dir.has_filename() && command.dir.has_parent_path()) command.dir = command.dir.parent_path();
  command.host = place.host_port->host;
  command.host_is_ip = is_ip_literal(command.host);
  command.port = place.host_port->port;
  command.group = group;
  return {std::move(command), {}};
}

// Returns 2, the status for a usage error or a file already there.
int usage_error(const std::string& line) {
  std::cerr << "zorvane-relay: " << line << "\n";
  return 2;
}

// Returns 1, the status for a failure while writing.
int write_error(const std::string& line) {
  std::cerr << "zorvane-relay: " << line << "\n";
  return 1;
}

// The last value of each name in a config file's text; nothing when it does
// not parse.
std::optional<std::map<std::string, std::string>> config_values(const std::string& text, const std::string& path) {
  const ConfigText parsed = parse_config_text(text, path);
  if (!parsed.error.empty()) return std::nullopt;
  std::map<std::string, std::string> values;
  // A later line for the same name overwrites an earlier one.
  for (const Setting& setting : parsed.settings) values[setting.name] = setting.value;
  return values;
}

std::string config_text(const InitCommand& command, const std::string& cert, const std::string& key,
                        const std::string& tokens) {
  // A host containing ':' can only be an IPv6 literal, so "::1" with port 443 gives "listen =
  // [::]:443", and any other host gives 0.0.0.0.
  const std::string every_address = command.host.find(':') != std::string::npos ? "[::]" : "0.0.0.0";
  // The state line is written commented out, so the table stays in memory until someone enables
  // it.
  return "# zorvane-relay's configuration, made by zorvane-relay --init. One \"name = value\" a\n"
         "# line; every name is also an option (--name VALUE), which wins over this file.\n"
         "# zorvane-relay --help lists them all.\n"
         "\n"
         "listen = " + every_address + ":" + std::to_string(command.port) + "\n"
         "cert = " + cert + "\n"
         "key = " + key + "\n"
         "tokens = " + tokens + "\n"
         "\n"
         "# Keeps each device's remote port across restarts; the relay must be able to\n"
         "# write the file's folder.\n"
         "# state = " + (command.dir / "ports.json").string() + "\n";
}

}  // namespace

// Every argument is scanned, so --init may appear anywhere on the command line.
bool wants_init(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--init" || arg.starts_with("--init=")) return true;
  }
  return false;
}

int run_init(int argc, const char* const* argv) {
  const InitParse parsed = parse_init(argc, argv);
  if (!parsed.command) return usage_error(parsed.error);
  const InitCommand& command = *parsed.command;

  // Without --group the key and tokens files are readable only by their owner (0600), and the
  // group is given as -1.
  FileWrite secret{.mode = 0600, .group = static_cast<gid_t>(-1), .replace = false};
  if (command.group) {
    const group* found = ::getgrnam(command.group->c_str());
    if (found == nullptr) return usage_error("no group named " + *command.group + " (--group)");
    // With --group, the named group can read them too (0640), for example a service user's group.
    secret = FileWrite{.mode = 0640, .group = found->gr_gid, .replace = false};
  }
  const FileWrite open_file{.mode = 0644, .group = static_cast<gid_t>(-1), .replace = false};

  std::error_code ec;
  // Succeeds when the folder already exists.
  std::filesystem::create_directories(command.dir, ec);
  if (ec) return write_error("cannot make the folder " + command.dir.string() + ": " + ec.message());
  const std::string cert = (command.dir / "cert.pem").string();
  const std::string key = (command.dir / "key.pem").string();
  const std::string tokens = (command.dir / "tokens").string();
  const std::string conf = (command.dir / "relay.conf").string();

  // Nothing is made over anything a relay may already be using.
  for (const std::string& path : {cert, key, tokens}) {
    // Uses symlink_status, so a symlink counts as already there even when its target is missing.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return usage_error(path + " is already there; nothing was changed");
  }
  const FileText existing = read_whole_file(conf);
  // A missing conf is fine; an unreadable one stops everything before any file is made.
  if (!existing.ok && !existing.missing)
    return usage_error("cannot read " + conf + ": " + existing.error + "; nothing was changed");
  std::optional<std::uint16_t> kept_listen_port;
  if (existing.ok) {
    const auto values = config_values(existing.text, conf);
    // An existing conf is kept only when all three names give exactly these paths; otherwise
    // nothing is touched.
    if (!values || values->count("cert") == 0 || values->at("cert") != cert || values->count("key") == 0 ||
        values->at("key") != key || values->count("tokens") == 0 || values->at("tokens") != tokens)
      return usage_error(conf + " is already there and names other files; nothing was changed");
    // The listening port is remembered only to print a note if it differs from the invite's port.
    if (const auto listen = values->find("listen"); listen != values->end())
      if (const auto address = kit::parse_listen_address(listen->second)) kept_listen_port = address->port;
  }

  // The certificate and token are made before anything is written, so failing here leaves the
  // folder unchanged.
  const SelfSigned made = make_self_signed(command.host, command.host_is_ip);
  if (!made.error.empty()) return write_error(made.error);
  const std::string token = new_token();
  if (token.empty()) return write_error("no random bytes for the token");

  std::vector<std::string> done;
  // Records each path written successfully, so a later failure can remove it.
  const auto put = [&](const std::string& path, const std::string& bytes, const FileWrite& how) {
    const std::string failed = write_file_safely(path, bytes, how);
    if (failed.empty()) done.push_back(path);
    return failed;
  };
  // The files are written in the order key, tokens, cert, conf. Each write runs only if every
  // earlier one succeeded.
  std::string failed = put(key, made.key_pem, secret);
  if (failed.empty()) failed = put(tokens, token + "\n", secret);
  if (failed.empty()) failed = put(cert, made.cert_pem, open_file);
  if (failed.empty() && existing.missing) failed = put(conf, config_text(command, cert, key, tokens), open_file);
  if (!failed.empty()) {
    // Only files written by this run are removed. A kept conf is never in the list, since it is
    // written only when missing.
    for (const std::string& path : done) ::unlink(path.c_str());
    return write_error("cannot write: " + failed + "; nothing was left in " + command.dir.string());
  }

  std::cout << "made " << cert << ", " << key << " and " << tokens << "\n";
  if (existing.missing)
    std::cout << "made " << conf << "\n";
  else
    std::cout << "kept " << conf << ", which names them\n";
  // Warns when the kept conf listens on one port but the invite names another.
  if (kept_listen_port && *kept_listen_port != command.port)
    std::cout << "note: it listens on port " << *kept_listen_port << "; the invite names port " << command.port
              << " (right only when something forwards one to the other)\n";
  // The invite contains the token, which is why the printed line calls it a secret.
  std::cout << "certificate pin: " << made.pin << "\n"
            << "owner invite (a secret, like the token in it; paste it into Zorvane's relay section on each "
               "machine):\n"
            << wire::write_invite({.host = command.host, .port = command.port, .pin = made.pin, .token = token})
            << "\n";
  return 0;
}

}  // namespace zorvane::relay_server
