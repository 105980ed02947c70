// The application's reading of grant requests: the bodies of its grant
// actions, a grant's invite, and start-client's invites.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_actions.hpp"
#include "wire/invite.hpp"

namespace zorvane {
namespace {

// With false, 60 and 604801 seconds are refused and 86400 is accepted. With true, 2 seconds passes
// but 0 still fails, so the flag admits shorter grants but never zero.
TEST(GrantRequests, TheControlBodiesAndAGrantsInvite) {
  EXPECT_EQ(parse_grant_body(R"({"serial":"S","seconds":86400})", false).error, "");
  const char* bad[] = {R"({"serial":"S","seconds":60})", R"({"serial":"","seconds":3600})",
                       R"({"seconds":3600})", R"({"serial":"S","seconds":"3600"})", R"({"serial":"S"})",
                       "[]", "", R"({"serial":"S","seconds":604801})"};
  for (const char* body : bad) EXPECT_NE(parse_grant_body(body, false).error, "") << body;
  EXPECT_EQ(parse_grant_body(R"({"serial":"S","seconds":2})", true).error, "");
  EXPECT_NE(parse_grant_body(R"({"serial":"S","seconds":0})", true).error, "");

  // The id is taken in lowercase hex and refused in upper case, at seven characters, as a number,
  // missing, or in a non-JSON body.
  EXPECT_EQ(parse_revoke_body(R"({"id":"0a1b2c3d"})"), "0a1b2c3d");
  for (const char* body : {R"({"id":"0A1B2C3D"})", R"({"id":"0a1b2c3"})", R"({"id":7})", "{}", "x"})
    EXPECT_FALSE(parse_revoke_body(body)) << body;

  // The empty pin and token are left out of the written invite, so only the grant appears in its
  // query.
  const std::string text =
      wire::write_invite({.host = "relay.example", .port = 8443, .pin = {}, .token = {}, .grant = "abc123"});
  EXPECT_EQ(text, "zorvane://relay.example:8443?grant=abc123");
  const auto read = wire::read_invite(text);
  ASSERT_TRUE(read.invite);
  EXPECT_EQ(read.invite->grant, "abc123");
  EXPECT_EQ(read.invite->token, "");

  const auto single = parse_start_client_body(R"({"invite":"zorvane://a:1?grant=x"})");
  ASSERT_EQ(single.invites.size(), 1u);
  EXPECT_EQ(single.invites[0].text, "zorvane://a:1?grant=x");
}

TEST(GrantRequests, StartClientTakesSeveralInvitesOrNone) {
  using Entry = StartClientBody::InviteEntry;
  const auto several = parse_start_client_body(
      R"({"port":7,"invites":["zorvane://a:1?grant=x",{"invite":"zorvane://b:1?token=t","port":22001},"zorvane://c:1?token=t"]})");
  EXPECT_EQ(several.error, "");
  // A top-level port is the default for plain-string entries, and an object entry's own port wins,
  // so the b invite keeps 22001.
  EXPECT_EQ(several.invites, (std::vector<Entry>{{"zorvane://a:1?grant=x", 7},
                                                 {"zorvane://b:1?token=t", 22001},
                                                 {"zorvane://c:1?token=t", 7}}));
  std::string nine = R"({"invites":[)";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "\"zorvane://a:1?grant=" + std::to_string(i) + "\"";
  nine += "]}";
  const char* refused[] = {
      R"({"invites":[]})",
      R"({"invites":"zorvane://a:1?grant=x"})",
      R"({"invites":["zorvane://a:1?grant=x",""]})",  // a blank entry is not an invite
      R"({"invites":["zorvane://a:1?grant=x",7]})",
      R"({"invites":[{"port":1}]})",
      R"({"invites":[{"invite":"zorvane://a:1?token=t","port":70000}]})",
      R"({"invites":[{"invite":"zorvane://a:1?token=t","port":-1}]})",
      R"({"invite":["zorvane://a:1?grant=x"]})",
      R"({"ownAdb":false,"invites":["zorvane://a:1?grant=x","zorvane://a:1?grant=y"]})",
  };
  // Every refused body must both report an error and hand back no invites, never a partial list.
  for (const char* body : refused) {
    const auto parsed = parse_start_client_body(body);
    EXPECT_NE(parsed.error, "") << body;
    EXPECT_TRUE(parsed.invites.empty()) << body;
  }
  // A list of nine otherwise valid invites is refused.
  EXPECT_NE(parse_start_client_body(nine).error, "");
  // The Parts' start names no invite at all.
  EXPECT_TRUE(parse_start_client_body(R"({"token":"t","port":22001})").invites.empty());

  // The device must be a positive whole number; zero, negatives, strings, fractions and 9 are
  // refused, as is a serial given in place of a number.
  EXPECT_EQ(parse_leave_body(R"({"device":2})"), 2);
  for (const char* body : {R"({"device":0})", R"({"device":-1})", R"({"device":"2"})", R"({"device":1.5})",
                           R"({"device":9})", R"({"serial":"127.0.0.1:5555"})", "[2]", ""})
    EXPECT_FALSE(parse_leave_body(body)) << body;
}

}  // namespace
}  // namespace zorvane
