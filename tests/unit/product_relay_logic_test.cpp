// The decisions of zorvane-relay that need no network: listen addresses,
// tokens, the port table, its file, and who may upgrade to what.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay_kit/listener.hpp"
#include "relay_server/port_table.hpp"
#include "relay_server/relay_limits.hpp"
#include "relay_server/state_file.hpp"
#include "relay_server/token_list.hpp"
#include "relay_server/upgrade_decision.hpp"

namespace zorvane::relay_server {
namespace {

TEST(ListenAddress, AcceptsLiteralsAndLocalhostOnly) {
  const struct {
    std::string text;
    std::optional<std::string> host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8443", "127.0.0.1", 8443}, {"0.0.0.0:443", "0.0.0.0", 443},
      {"[::1]:0", "::1", 0},                 {"localhost:9000", "127.0.0.1", 9000},
      {"::1:8443", std::nullopt, 0},         {"127.0.0.1", std::nullopt, 0},
      {"127.0.0.1:", std::nullopt, 0},       {"127.0.0.1:65536", std::nullopt, 0},
      {"127.0.0.1:-1", std::nullopt, 0},     {"relay.example:443", std::nullopt, 0},
      {":8443", std::nullopt, 0},            {"[127.0.0.1]:80", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto address = kit::parse_listen_address(c.text);
    // Presence is asserted first, so c.host is only dereferenced below when the case expects an
    // address.
    ASSERT_EQ(address.has_value(), c.host.has_value()) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->host, *c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

TEST(Tokens, FileSkipsCommentsAndBlanksAndFindsOnlyListedOnes) {
  // Lines split on LF with CR dropped; a token's outer blanks are trimmed; blank, whitespace-only
  // and #-led lines are skipped, so this text lists three tokens; find matches exactly, so case, a
  // trailing blank, a prefix or a commented name do not match.
  const TokenList list = parse_tokens("# owners\r\n\r\n  alpha-1 \r\nbeta\n\t\n#gamma\ndelta");
  EXPECT_EQ(list.digests.size(), 3u);
  for (const char* listed : {"alpha-1", "beta", "delta"}) {
    const auto found = list.find(listed);
    ASSERT_TRUE(found) << listed;
    EXPECT_EQ(*found, token_digest(listed));
  }
  for (const char* unlisted : {"gamma", "#gamma", "alpha-1 ", "alpha", "", "Beta"})
    EXPECT_FALSE(list.find(unlisted)) << unlisted;
  // A file of only comments and blank lines gives an empty list, not an error.
  EXPECT_TRUE(parse_tokens("# nothing here\n\n").digests.empty());
}

// short_hash is the first eight hex digits of the digest; digest_hex writes lowercase hex that
// digest_from_hex reads back, and digest_from_hex refuses uppercase digits and a wrong length.
TEST(Tokens, ShortHashIsTheDigestsFirstEightHexDigits) {
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(short_hash(std::string_view("abc")), "ba7816bf");
  EXPECT_EQ(digest_hex(token_digest("abc")).substr(0, 16), "ba7816bf8f01cfea");
  EXPECT_EQ(digest_from_hex(digest_hex(token_digest("abc"))), token_digest("abc"));
  EXPECT_FALSE(digest_from_hex(std::string(64, 'A')));
  EXPECT_FALSE(digest_from_hex(std::string(63, 'a')));
}

// Keys are built from the token's digest plus the device id, so the table never holds token text.
DeviceKey key(const char* token, const char* device) { return {token_digest(token), device}; }

// A new key gets the lowest free port and sets added; the same device under another token is
// another key and gets the next port; assigning a known key returns its port and clears added;
// owner maps a port back to its key, nullptr when no one holds it.
TEST(PortTable, PortsAreUniquePerTokenAndDeviceAndStay) {
  PortTable table;
  bool added = false;
  EXPECT_EQ(table.assign(key("t1", "emulator-5554"), added), FIRST_REMOTE_PORT);
  EXPECT_TRUE(added);
  EXPECT_EQ(table.assign(key("t2", "emulator-5554"), added), FIRST_REMOTE_PORT + 1);
  EXPECT_EQ(table.assign(key("t1", "emulator-5554"), added), FIRST_REMOTE_PORT);
  EXPECT_FALSE(added);
  ASSERT_NE(table.owner(FIRST_REMOTE_PORT + 1), nullptr);
  EXPECT_EQ(*table.owner(FIRST_REMOTE_PORT + 1), key("t2", "emulator-5554"));
  EXPECT_EQ(table.owner(FIRST_REMOTE_PORT + 2), nullptr);
}

// insert refuses a port already held, a second port for one key and a port past LAST_REMOTE_PORT;
// assign then fills gaps from the lowest, so with FIRST and FIRST+2 held, b gets FIRST+1 and d
// gets FIRST+3, d's refused insert having left nothing.
TEST(PortTable, GivesTheLowestFreePortAndRunsOut) {
  PortTable table;
  ASSERT_TRUE(table.insert({key("t", "a"), FIRST_REMOTE_PORT}));
  ASSERT_TRUE(table.insert({key("t", "c"), FIRST_REMOTE_PORT + 2}));
  EXPECT_FALSE(table.insert({key("t", "d"), FIRST_REMOTE_PORT})) << "a port given twice";
  EXPECT_FALSE(table.insert({key("t", "a"), FIRST_REMOTE_PORT + 5})) << "a device with two ports";
  EXPECT_FALSE(table.insert({key("t", "e"), LAST_REMOTE_PORT + 1})) << "a port outside the range";
  bool added = false;
  EXPECT_EQ(table.assign(key("t", "b"), added), FIRST_REMOTE_PORT + 1);
  EXPECT_EQ(table.assign(key("t", "d"), added), FIRST_REMOTE_PORT + 3);

  // With every port from FIRST_REMOTE_PORT to LAST_REMOTE_PORT held, assign returns empty and
  // added stays false.
  PortTable full;
  for (unsigned port = FIRST_REMOTE_PORT; port <= LAST_REMOTE_PORT; ++port)
    ASSERT_TRUE(full.insert({key("t", std::to_string(port).c_str()), static_cast<std::uint16_t>(port)}));
  EXPECT_FALSE(full.assign(key("t", "one more"), added));
  EXPECT_FALSE(added);
}

// The text must hold digests only, never the token text; parse_state must give back every port,
// including one for a device id with a blank, a colon and quotes, with ports in the order they
// were assigned.
TEST(StateFile, RoundTripsAndHoldsDigestsOnly) {
  PortTable table;
  bool added = false;
  table.assign(key("secret-token-1", "emulator-5554"), added);
  table.assign(key("secret-token-2", "emulator-5554"), added);
  table.assign(key("secret-token-1", "10.0.0.7:5555 \"odd\""), added);
  const std::string text = state_text(table);
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  const StateRead parsed = parse_state(text);
  ASSERT_TRUE(parsed.table) << parsed.error.detail;
  EXPECT_EQ(parsed.table->port_of(key("secret-token-2", "emulator-5554")), FIRST_REMOTE_PORT + 1);
  EXPECT_EQ(parsed.table->port_of(key("secret-token-1", "10.0.0.7:5555 \"odd\"")), FIRST_REMOTE_PORT + 2);
  EXPECT_EQ(parsed.table->entries().size(), 3u);
}

// The file is {"version":1,"ports":[...]} with deviceId, port and tokenSha256 per entry; each
// damaged text must give no table and a non-empty detail: empty or cut-short text, a non-object, a
// missing or other version, missing ports, a non-object entry, an empty or non-string device id, a
// port negative, too large, below the range or quoted, a digest cut short or plain text, a port
// given twice, or a key given twice.
TEST(StateFile, RefusesDamagedTables) {
  const std::string digest = digest_hex(token_digest("t"));
  const auto entry = [&](const std::string& device, const std::string& port, const std::string& token) {
    return R"({"deviceId":)" + device + R"(,"port":)" + port + R"(,"tokenSha256":")" + token + "\"}";
  };
  const auto table = [](const std::string& entries) { return R"({"version":1,"ports":[)" + entries + "]}"; };
  const std::vector<std::string> damaged = {
      "",
      "{\"version\":1,\"ports\":[",
      "[]",
      R"({"ports":[]})",
      R"({"version":2,"ports":[]})",
      R"({"version":1})",
      table("7"),
      table(entry("\"\"", "22000", digest)),
      table(entry("5", "22000", digest)),
      table(entry("\"d\"", "-1", digest)),
      table(entry("\"d\"", "70000", digest)),
      table(entry("\"d\"", "21999", digest)),
      table(entry("\"d\"", "\"22000\"", digest)),
      table(entry("\"d\"", "22000", digest.substr(1))),
      table(entry("\"d\"", "22000", "plain-token")),
      table(entry("\"d\"", "22000", digest) + "," + entry("\"e\"", "22000", digest)),
      table(entry("\"d\"", "22000", digest) + "," + entry("\"d\"", "22001", digest)),
  };
  for (const std::string& text : damaged) {
    const StateRead parsed = parse_state(text);
    EXPECT_FALSE(parsed.table) << text;
    EXPECT_FALSE(parsed.error.detail.empty()) << text;
  }
  // The same builders with one sound entry must parse, so the refusals above come from the damage
  // and not from the helpers.
  const StateRead good = parse_state(table(entry("\"d\"", "22000", digest)));
  EXPECT_TRUE(good.table) << good.error.detail;
}

// Status 0 means accepted with a role and key, else 400, 401 or 404; adb-agent maps to Role::data;
// a client passes only when its listed token's digest owns the port, and a wrong token, another
// owner's port, an unheld port or no token all give the same 401; an escaped line feed after a
// token is not trimmed away; a missing deviceId, a bad or too large port, or an unknown role is
// 400; another path is 404.
TEST(UpgradeDecision, ClientsReachOnlyTheirOwnTokensPortsAndLearnNothingElse) {
  const TokenList tokens = parse_tokens("owner-a\nowner-b\n");
  PortTable ports;
  bool added = false;
  const std::uint16_t a_port = *ports.assign(key("owner-a", "emulator-5554"), added);
  const std::uint16_t b_port = *ports.assign(key("owner-b", "emulator-5554"), added);
  const std::string a = std::to_string(a_port);
  const std::string b = std::to_string(b_port);
  const struct {
    std::string target;
    unsigned status;
    Role role;
  } cases[] = {
      {"/?role=agent&deviceId=emulator-5554&token=owner-a", 0, Role::agent},
      {"/?role=adb-agent&deviceId=emu%3A1&token=owner-b", 0, Role::data},
      {"/?role=adb-client&port=" + a + "&token=owner-a", 0, Role::client},
      {"/?role=adb-client&port=" + b + "&token=owner-b", 0, Role::client},
      // The scope: a wrong token, another owner's port, a port of no one.
      {"/?role=adb-client&port=" + a + "&token=owner-b", 401, Role::client},
      {"/?role=adb-client&port=" + b + "&token=owner-a", 401, Role::client},
      {"/?role=adb-client&port=29000&token=owner-a", 401, Role::client},
      {"/?role=adb-client&port=" + a + "&token=owner-c", 401, Role::client},
      {"/?role=adb-client&port=" + a, 401, Role::client},
      {"/?role=agent&deviceId=emulator-5554&token=", 401, Role::agent},
      {"/?role=agent&deviceId=emulator-5554&token=owner-a%0A", 401, Role::agent},
      {"/?role=agent&token=owner-a", 400, Role::agent},
      {"/?role=adb-client&port=x&token=owner-a", 400, Role::client},
      {"/?role=adb-client&port=65536&token=owner-a", 400, Role::client},
      {"/?role=mirror&deviceId=d&token=owner-a", 400, Role::agent},
      {"/other?role=agent&deviceId=d&token=owner-a", 404, Role::agent},
  };
  for (const auto& c : cases) {
    const UpgradeDecision d = decide_upgrade(c.target, tokens, ports);
    EXPECT_EQ(d.status, c.status) << c.target << ": " << d.reason;
    // Role and key are compared only for accepted targets; the role column of refused cases is not
    // checked.
    if (c.status != 0) continue;
    EXPECT_EQ(d.role, c.role) << c.target;
    ASSERT_TRUE(d.key) << c.target;
  }
  // A client's key is the port owner's, not one built from the target; for adb-agent the deviceId
  // is percent-decoded, emu%3A1 becoming emu:1, and token_hash is short_hash of the token text.
  const UpgradeDecision client = decide_upgrade("/?role=adb-client&port=" + b + "&token=owner-b", tokens, ports);
  EXPECT_EQ(client.key, key("owner-b", "emulator-5554"));
  const UpgradeDecision agent = decide_upgrade("/?role=adb-agent&deviceId=emu%3A1&token=owner-b", tokens, ports);
  EXPECT_EQ(agent.key, key("owner-b", "emu:1"));
  EXPECT_EQ(agent.token_hash, short_hash(std::string_view("owner-b")));
}

}  // namespace
}  // namespace zorvane::relay_server
