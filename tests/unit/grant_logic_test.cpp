// Grants without a network: their messages read both ways, the relay's
// store (limit, revoke, expiry, the state file holding digests only), and who
// a grant's code lets in.

#include <gtest/gtest.h>

#include <string>

#include "relay_server/grants.hpp"
#include "relay_server/state_file.hpp"
#include "relay_server/upgrade_decision.hpp"
#include "wire/grant_messages.hpp"

namespace zorvane {
namespace {

using relay_server::DeviceKey;
using relay_server::GrantState;
using relay_server::token_digest;

// parse_grant_request yields a request on success. Otherwise is_grant tells whether the text was a
// grant message at all, and only grant messages carry an error.
TEST(GrantMessages, RequestsReadBackAndBadOnesSayWhy) {
  const auto make = wire::parse_grant_request(wire::grant_make_message(7, 3600));
  ASSERT_TRUE(make.request);
  EXPECT_EQ(make.request->seconds, 3600);
  EXPECT_EQ(make.request->request, 7u);
  const auto revoke = wire::parse_grant_request(wire::grant_revoke_message(8, "0a1b2c3d"));
  ASSERT_TRUE(revoke.request);
  EXPECT_EQ(revoke.request->id, "0a1b2c3d");

  const struct {
    std::string text;
    bool is_grant;
  } bad[] = {
      {R"({"type":"grant-make","request":1,"seconds":0})", true},
      {R"({"type":"grant-make","request":1,"seconds":604801})", true},
      {R"({"type":"grant-make","request":1,"seconds":"60"})", true},
      {R"({"type":"grant-make","seconds":60})", true},
      {R"({"type":"grant-revoke","request":1,"id":"0A1B2C3D"})", true},
      {R"({"type":"grant-revoke","request":1})", true},
      {R"({"type":"register"})", false},
      {"not json", false},
  };
  // The bad grant messages have zero, 604801 or string seconds, no request number, or a revoke id
  // in upper case or absent. register and non-JSON texts are not grant messages.
  for (const auto& c : bad) {
    const auto read = wire::parse_grant_request(c.text);
    EXPECT_FALSE(read.request) << c.text;
    EXPECT_EQ(read.is_grant, c.is_grant) << c.text;
    EXPECT_EQ(read.error.empty(), !c.is_grant) << c.text;
  }

  // An answer with a code and a grant reads back intact, and one with only an error still parses
  // as an answer.
  const std::string made = wire::grant_answer_message(
      {.request = 3, .error = {}, .code = "c0de", .grant = {"0a1b2c3d", 1800000000, 0, {}}});
  const auto news = wire::parse_grant_news(made);
  ASSERT_TRUE(news.answer);
  EXPECT_EQ(news.answer->code, "c0de");
  EXPECT_EQ(news.answer->grant.expires, 1800000000);
  const auto refused = wire::parse_grant_news(wire::grant_answer_message({.request = 4, .error = "no"}));
  ASSERT_TRUE(refused.answer);
  EXPECT_EQ(refused.answer->error, "no");
  // The list message round-trips each row, including the last address; a grant-answer with no
  // fields is not read as an answer.
  const auto listed =
      wire::parse_grant_news(wire::grants_message({{"0a1b2c3d", 5, 4, "10.0.0.1"}, {"11111111", 6, 0, {}}}));
  ASSERT_TRUE(listed.grants);
  ASSERT_EQ(listed.grants->size(), 2u);
  EXPECT_EQ((*listed.grants)[0].last_address, "10.0.0.1");
  EXPECT_FALSE(wire::parse_grant_news(R"({"type":"grant-answer"})").answer);
}

TEST(GrantStore, LimitRevokeExpiryAndTheStateFileKeepsDigestsOnly) {
  relay_server::Grants grants;
  const DeviceKey a{token_digest("owner"), "dev-a"};
  const DeviceKey b{token_digest("owner"), "dev-b"};
  // A device key holds 100 grants and the 101st is too_many, while dev-b under the same owner
  // digest still gets one, so the limit counts per device key.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(grants.make(a, token_digest("code-" + std::to_string(i)), 1000, 60), relay_server::MakeOutcome::made);
  EXPECT_EQ(grants.make(a, token_digest("one-more"), 1000, 60), relay_server::MakeOutcome::too_many);
  EXPECT_EQ(grants.make(b, token_digest("for-b"), 1000, 10), relay_server::MakeOutcome::made);

  const std::string id = relay_server::short_hash(token_digest("code-0"));
  // revoke needs both the device key and the short id of the code's digest, and repeating it on
  // the same grant returns nullptr.
  EXPECT_EQ(grants.revoke(b, id, 1001), nullptr);  // another device's agent
  ASSERT_NE(grants.revoke(a, id, 1001), nullptr);
  EXPECT_EQ(grants.revoke(a, id, 1002), nullptr);  // once only
  // find still returns the revoked grant with its state, and live_count drops from 100 to 99.
  EXPECT_EQ(grants.find(token_digest("code-0"), 1002)->state, GrantState::revoked);
  EXPECT_EQ(grants.live_count(a), 99u);
  // Made at 1000 for 10 seconds, b's grant reads as expired at 1010 through find alone, before
  // expire_due runs. next_expiry is that same 1010, ahead of a's grants at 1060.
  EXPECT_EQ(grants.find(token_digest("for-b"), 1010)->state, GrantState::expired);  // before the task ran
  EXPECT_EQ(grants.next_expiry(), 1010);
  const auto due = grants.expire_due(1010);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].key, b);

  relay_server::PortTable table;
  table.insert({a, 22000, 1000});
  // The state text holds digests, so no raw code such as code-1 appears in it.
  const std::string text = relay_server::state_text(table, grants);
  EXPECT_EQ(text.find("code-1\""), std::string::npos);
  // Read back at 2000, the text writes out to the same bytes. The revoked state survives, and
  // code-1 is still live at 1050, before its 1060 expiry.
  const auto read = relay_server::parse_state(text, 2000);
  ASSERT_TRUE(read.table) << read.error.detail;
  EXPECT_EQ(relay_server::state_text(*read.table, read.grants), text);
  EXPECT_EQ(read.grants.find(token_digest("code-0"), 2000)->state, GrantState::revoked);
  EXPECT_EQ(read.grants.find(token_digest("code-1"), 1050)->state, GrantState::live);

  // A damaged grants list leaves the file alone rather than drop grants.
  const std::string damaged = R"({"ports":[],"version":1,"grants":[{"codeSha256":"zz"}]})";
  // An unreadable grants list, whether a bad digest or an object instead of an array, yields no
  // table at all.
  EXPECT_FALSE(relay_server::parse_state(damaged).table);
  EXPECT_FALSE(relay_server::parse_state(R"({"ports":[],"version":1,"grants":{}})").table);
}

TEST(GrantUpgrade, ACodeReachesItsDeviceOnlyAndEndedOnesHear410) {
  relay_server::TokenList tokens{{token_digest("owner")}};
  relay_server::PortTable ports;
  const DeviceKey a{token_digest("owner"), "dev-a"};
  ports.insert({a, 22000, 0});
  ports.insert({{token_digest("owner"), "dev-b"}, 22001, 0});
  relay_server::Grants grants;
  grants.make(a, token_digest("live-code"), 100, 100);
  grants.make(a, token_digest("gone-code"), 100, 100);
  grants.revoke(a, relay_server::short_hash(token_digest("gone-code")), 150);
  grants.make(a, token_digest("old-code"), 100, 10);

  const struct {
    std::string target;
    unsigned status;
    std::string status_text;
  } cases[] = {
      {"/?role=adb-client&grant=live-code", 0, ""},
      {"/?role=adb-client&grant=gone-code", 410, "Grant revoked"},
      {"/?role=adb-client&grant=old-code", 410, "Grant expired"},
      {"/?role=adb-client&grant=guess", 401, ""},
      {"/?role=adb-client&grant=live-code&port=22001", 400, ""},
      {"/?role=adb-client&grant=live-code&token=owner", 400, ""},
      {"/?role=adb-client&port=22000&token=live-code", 401, ""},
      {"/?role=agent&deviceId=x&token=live-code", 401, ""},
      {"/?role=adb-agent&deviceId=dev-a&token=live-code", 401, ""},
  };
  // At 160, live-code is live until 200, gone-code was revoked at 150, and old-code expired at
  // 110. A grant may not be combined with a port or token (400), and a grant code used as a token,
  // including by an agent, is refused with 401.
  for (const auto& c : cases) {
    const auto d = relay_server::decide_upgrade(c.target, tokens, ports, &grants, 160);
    EXPECT_EQ(d.status, c.status) << c.target;
    EXPECT_EQ(d.status_text, c.status_text) << c.target;
    // An admitted grant leads to its own device's key and port 22000, never to dev-b's 22001.
    if (c.status == 0) {
      EXPECT_EQ(d.key, a);
      EXPECT_EQ(d.port, 22000);
    }
  }
}

}  // namespace
}  // namespace zorvane
