// zorvane-relay's service decisions that need no network: the config file and
// options, the per-token cap and the release of unused ports, last-seen times
// in the state file, what one source address may do, the device page, and
// what happens when a task the relay needs ends.

#include <gtest/gtest.h>

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay_kit/relay_tasks.hpp"
#include "relay_server/address_limits.hpp"
#include "relay_server/device_page.hpp"
#include "relay_server/port_table.hpp"
#include "relay_server/relay_options.hpp"
#include "relay_server/state_file.hpp"

namespace zorvane::relay_server {
namespace {

// Builds a port-table key from a raw token and a device name. The token goes through token_digest
// first, so tests compare keys in the same form the table stores them.
DeviceKey key(const char* token, const char* device) { return {token_digest(token), device}; }

// Follows the relay's start-up path: the command line, then the config text, then the merge. The
// first error from either parsing stage comes back with no options.
ParsedOptions options_from(const std::string& config, std::vector<const char*> argv) {
  // parse_command_line gets a full argv, so a program name goes first and the test's own options
  // start at argv[1], as they would on a real start.
  argv.insert(argv.begin(), "zorvane-relay");
  const CommandLine command_line = parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (!command_line.error.empty()) return {std::nullopt, command_line.error};
  // "relay.conf" is only the name used in error messages, which the error cases show as
  // "relay.conf:LINE:".
  const ConfigText text = parse_config_text(config, "relay.conf");
  if (!text.error.empty()) return {std::nullopt, text.error};
  // make_options merges both sources; a value given on the command line wins over the file's, as
  // the first test checks.
  return make_options(text.settings, command_line.settings);
}

const std::string REQUIRED = "cert = c.pem\nkey = k.pem\ntokens = t\n";

TEST(RelayConfig, ReadsEveryNameAndOptionsWin) {
  // The text mixes a comment, a blank line, spaces around the listen line and a CRLF ending, and
  // all of these must parse. The options then override three of the file's values and leave the
  // rest alone.
  const ParsedOptions parsed = options_from(
      "# the relay\n\n  listen = 0.0.0.0:443  \r\n" + REQUIRED +
          "state = /var/lib/p.json\nports-per-token = 7\nport-idle-days = 2\nidle-ping-seconds = 3\n"
          "carry-ping-seconds = 5\nconnections-per-address = 9\ntoken-failures = 4\nthreads = 3\n",
      {"--ports-per-token", "8", "--state=/tmp/s.json", "--check", "--threads", "6"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.listen.host, "0.0.0.0");
  EXPECT_EQ(o.listen.port, 443);
  EXPECT_EQ(o.cert_file, "c.pem");
  // The --state=VALUE form is read the same way as the separate "--threads 6" form.
  EXPECT_EQ(o.state_file, "/tmp/s.json");
  // 8 from the command line beats the file's 7. port-idle-days is set only in the file, so it
  // stays 2.
  EXPECT_EQ(o.limits.ports_per_token, 8u);
  EXPECT_EQ(o.limits.port_idle_days, 2u);
  EXPECT_EQ(o.limits.idle_ping, std::chrono::seconds(3));
  EXPECT_EQ(o.limits.carry_ping, std::chrono::seconds(5));
  EXPECT_EQ(o.limits.connections_per_address, 9u);
  EXPECT_EQ(o.limits.token_failures, 4u);
  // 6 beats the file's 3. The valueless --check among the options does not shift how the later
  // pairs are read.
  EXPECT_EQ(o.threads, 6u);

  // With only the required settings, each limit falls back to its named default constant and no
  // state file is set.
  const ParsedOptions defaults = options_from(REQUIRED, {});
  ASSERT_TRUE(defaults.options) << defaults.error;
  EXPECT_EQ(defaults.options->limits.ports_per_token, PORTS_PER_TOKEN);
  EXPECT_EQ(defaults.options->limits.idle_ping, IDLE_PING);
  EXPECT_EQ(defaults.options->limits.carry_ping, CARRY_PING);
  EXPECT_EQ(defaults.options->state_file, "");
  EXPECT_EQ(defaults.options->threads, 0u);  // one per core, decided at start
}

TEST(RelayConfig, ErrorsNameTheFileLineAndName) {
  const struct {
    std::string config;
    std::vector<const char*> argv;
    std::string error;  // the whole line
  } cases[] = {
      {"colour = blue\n", {}, "relay.conf:1: unknown name colour"},
      {REQUIRED + "\n# fine\nports-per-token\n", {}, "relay.conf:6: ports-per-token: expected name = value"},
      {REQUIRED + "ports-per-token = 0\n", {}, "relay.conf:4: ports-per-token: expected a whole number from 1 to 8000"},
      {REQUIRED + "port-idle-days = 3 days\n", {}, "relay.conf:4: port-idle-days: expected a whole number from 1 to 36500"},
      {REQUIRED + "idle-ping-seconds = -1\n", {}, "relay.conf:4: idle-ping-seconds: expected a whole number from 1 to 86400"},
      {REQUIRED + "connections-per-address = \n", {}, "relay.conf:4: connections-per-address: expected a whole number from 1 to 1000000"},
      {REQUIRED + "token-failures = 1e3\n", {}, "relay.conf:4: token-failures: expected a whole number from 0 to 1000000"},
      {REQUIRED + "threads = 0\n", {}, "relay.conf:4: threads: expected a whole number from 1 to 256"},
      {REQUIRED, {"--threads", "two"}, "bad --threads two: expected a whole number from 1 to 256"},
      {REQUIRED + "listen = relay.example:443\n", {},
       "relay.conf:4: listen: expected HOST:PORT with an IP address, [IPv6]:PORT or localhost:PORT"},
      {"key = k\ntokens = t\ncert =\n", {}, "relay.conf:3: cert: a file name is required"},
      {"key = k\ntokens = t\n", {}, "--cert FILE is required (or `cert =` in the config file; see --help)"},
      {REQUIRED, {"--idle-ping-seconds", "0"}, "bad --idle-ping-seconds 0: expected a whole number from 1 to 86400"},
      {REQUIRED, {"--carry-ping-seconds", "86401"}, "bad --carry-ping-seconds 86401: expected a whole number from 1 to 86400"},
      {REQUIRED, {"--colour", "blue"}, "unknown option --colour (see --help)"},
      {REQUIRED, {"--ports-per-token"}, "missing value for --ports-per-token"},
      {REQUIRED, {"--config="}, "empty value for --config"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's config text. Cases that share REQUIRED are told apart by
    // their expected error.
    SCOPED_TRACE(c.config);
    const ParsedOptions parsed = options_from(c.config, c.argv);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// assign takes the key, the current time and the per-token cap, here 2. a/1 gets FIRST_REMOTE_PORT
// and a/2 gets the next port. a/3 is token_full because caps are counted per token digest, so b/3
// is still admitted, at FIRST_REMOTE_PORT+2.
TEST(RelayPorts, ATokenHoldsItsCapAndUnseenPortsAreReleased) {
  PortTable table;
  EXPECT_EQ(table.assign(key("a", "1"), 100, 2).outcome, AssignOutcome::added);
  EXPECT_EQ(table.assign(key("a", "2"), 100, 2).outcome, AssignOutcome::added);
  EXPECT_EQ(table.assign(key("a", "3"), 100, 2).outcome, AssignOutcome::token_full);
  EXPECT_EQ(table.assign(key("b", "3"), 100, 2).port, FIRST_REMOTE_PORT + 2) << "another token is not held up";
  // A known key keeps its port and is seen again at 500. That is why the cutoff of 400 below
  // releases a/2 (seen at 100) but not a/1.
  const Assigned again = table.assign(key("a", "1"), 500, 2);
  EXPECT_EQ(again.outcome, AssignOutcome::known);
  EXPECT_EQ(again.port, FIRST_REMOTE_PORT);

  // Seen before 400: a/2 and b/3; b/3 is registered right now and stays.
  const auto released = table.release_unseen(400, [](const DeviceKey& k) { return k == key("b", "3"); });
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].key, key("a", "2"));
  // Releasing frees the port and gives back the token's share: a now holds 1 of its 2.
  EXPECT_EQ(table.owner(FIRST_REMOTE_PORT + 1), nullptr);
  EXPECT_EQ(table.ports_of_token(token_digest("a")), 1u);
  EXPECT_EQ(table.assign(key("a", "3"), 600, 2).port, FIRST_REMOTE_PORT + 1) << "the freed share and port are used again";
  table.touch(key("b", "3"), 700);
  // At cutoff 650, with nothing registered, a/1 (500) and a/3 (600) go. b/3 stays because it was
  // touched at 700.
  EXPECT_EQ(table.release_unseen(650, [](const DeviceKey&) { return false; }).size(), 2u);
  EXPECT_TRUE(table.port_of(key("b", "3"))) << "touched after the cutoff";
}

// state_text writes each entry's last-seen time. parse_state's second argument is the time given
// to entries that carry none.
TEST(RelayPorts, LastSeenTimesSurviveTheFileAndOlderFilesCountAsSeenNow) {
  PortTable table;
  table.assign(key("t", "emulator-5554"), 1796000000);
  const std::string text = state_text(table);
  EXPECT_NE(text.find("\"lastSeen\": 1796000000"), std::string::npos) << text;
  // The fallback time 5 is not used here, because the entry has its own lastSeen.
  const StateRead parsed = parse_state(text, 5);
  ASSERT_TRUE(parsed.table) << parsed.error.detail;
  EXPECT_EQ(parsed.table->entries().at(0).last_seen, 1796000000);

  // An entry with no lastSeen field is read with the time passed in, 1234, so it counts as seen at
  // that moment.
  const std::string older = R"({"version":1,"ports":[{"deviceId":"d","port":22000,"tokenSha256":")" +
                            digest_hex(token_digest("t")) + R"("}]})";
  const StateRead upgraded = parse_state(older, 1234);
  ASSERT_TRUE(upgraded.table) << upgraded.error.detail;
  EXPECT_EQ(upgraded.table->entries().at(0).last_seen, 1234);
  // A lastSeen that is not a number makes parse_state return no table at all, rather than skipping
  // the entry.
  const std::string bad = R"({"version":1,"ports":[{"deviceId":"d","port":22000,"lastSeen":"x","tokenSha256":")" +
                          digest_hex(token_digest("t")) + R"("}]})";
  EXPECT_FALSE(parse_state(bad, 1).table);
}

TEST(RelayAddresses, ConnectionCapAndSlowedWrongTokensPerAddress) {
  // From the checks below: at most 2 open connections per address, and past 3 wrong tokens within
  // the window an address is slowed.
  AddressLimits limits(2, 3);
  EXPECT_EQ(limits.open("10.0.0.1"), AddressOpen::opened);
  EXPECT_EQ(limits.open("10.0.0.1"), AddressOpen::opened);
  // The first open over the cap reports refused_first and later ones report refused. After a
  // close, one more opens and the next is refused_first again, so each time the cap is reached it
  // is reported once.
  EXPECT_EQ(limits.open("10.0.0.1"), AddressOpen::refused_first);
  EXPECT_EQ(limits.open("10.0.0.1"), AddressOpen::refused) << "one report per time the cap is reached";
  EXPECT_EQ(limits.open("10.0.0.2"), AddressOpen::opened);
  limits.close("10.0.0.1");
  EXPECT_EQ(limits.open("10.0.0.1"), AddressOpen::opened);
  EXPECT_EQ(limits.open("10.0.0.1"), AddressOpen::refused_first);

  // token_failed takes the time as an argument, so the test steps through seconds without waiting.
  // Failures at 0 to 4 seconds give three unslowed and then two slowed.
  const auto t0 = AddressLimits::Clock::now();
  std::vector<bool> slowed;
  for (int i = 0; i < 5; ++i) slowed.push_back(limits.token_failed("10.0.0.1", t0 + std::chrono::seconds(i)));
  EXPECT_EQ(slowed, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_FALSE(limits.token_failed("10.0.0.2", t0 + std::chrono::seconds(5))) << "another address";
  // A minute after the third-latest failure, the address starts afresh.
  EXPECT_FALSE(limits.token_failed("10.0.0.1", t0 + std::chrono::seconds(4) + std::chrono::minutes(1) +
                                                   std::chrono::milliseconds(1)));
}

TEST(RelayDevicePage, EscapesAndShowsNothingWithoutAToken) {
  // Each row is a device name, a port and a flag. The names put HTML markup and all five escaped
  // characters (<, >, ", ' and &) into the page.
  const std::string list = render_device_page(PageResult::devices, {{"<img src=x onerror=alert(1)>", 22001, true},
                                                                     {"emu\"'&", 22002, false}});
  EXPECT_EQ(list.find("<img"), std::string::npos);
  EXPECT_NE(list.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << list;
  EXPECT_NE(list.find("emu&quot;&#39;&amp;"), std::string::npos) << list;
  EXPECT_NE(list.find(">22002<"), std::string::npos);
  // A leftover "{{" would mean a template placeholder was not filled in.
  EXPECT_EQ(list.find("{{"), std::string::npos);
  // Without a token there are no table cells, but the token form posting to / is still shown.
  for (const PageResult result : {PageResult::form_only, PageResult::refused}) {
    const std::string page = render_device_page(result);
    EXPECT_EQ(page.find("<td"), std::string::npos);
    EXPECT_NE(page.find("<form method=\"post\" action=\"/\">"), std::string::npos);
  }

  const struct {
    std::string body;
    std::optional<std::string> token;
  } forms[] = {
      {"token=abc", "abc"},
      {"token=a+b%2Bc%26d", "a b+c&d"},
      {"other=1&token=%E4%BB%A4", "\xe4\xbb\xa4"},
      {"tok=abc", std::nullopt},
      {"", std::nullopt},
  };
  // form_token decodes a form body: + becomes a space, %XX becomes a byte, and the token field may
  // come after others. An encoded %26 or %2B stays part of the value instead of splitting fields.
  // An empty body or a body with no token field gives nullopt.
  for (const auto& f : forms) EXPECT_EQ(form_token(f.body), f.token) << f.body;
}

// Ends either by throwing at once or by returning. Either way a lifelong task has stopped, which
// spawn_lifelong must treat as fatal.
boost::asio::awaitable<void> task_that_ends(bool throws) {
  if (throws) throw std::runtime_error("disk on fire");
  co_return;
}

// Runs inside the death test's child process. spawn_lifelong is expected to print its line and
// exit with code 1 from within io.run().
void run_lifelong_task(bool throws) {
  boost::asio::io_context io;
  kit::spawn_lifelong(io, "relay-under-test", "port sweep", task_that_ends(throws));
  io.run();
  // If control comes back here, the child exits 0 and EXPECT_EXIT, which wants code 1, fails.
  std::exit(0);  // a relay whose task ended must not get here
}

// A relay whose accept loop, sweep or reload has ended must not go on looking
// healthy: it says which task and why, and stops with a status a service
// manager restarts on.
TEST(RelayTasksDeathTest, AnEndedLifelongTaskStopsTheRelayWithALine) {
  // In the threadsafe style the child runs the test binary afresh rather than forking this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_lifelong_task(true), testing::ExitedWithCode(1),
              "relay-under-test: the port sweep task failed: disk on fire; stopping");
  EXPECT_EXIT(run_lifelong_task(false), testing::ExitedWithCode(1),
              "relay-under-test: the port sweep task failed: it ended; stopping");
}

}  // namespace
}  // namespace zorvane::relay_server
