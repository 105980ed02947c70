// The application's reading of grant requests: the bodies of its grant
// actions, a grant's invite, and start-client's invites.

#include <gtest/gtest.h>

#include <string>

#include "control/control_actions.hpp"
#include "wire/invite.hpp"

namespace zorvane {
namespace {

TEST(GrantRequests, TheControlBodiesAndAGrantsInvite) {
  EXPECT_EQ(parse_grant_body(R"({"serial":"S","seconds":86400})", false).error, "");
  const char* bad[] = {R"({"serial":"S","seconds":60})", R"({"serial":"","seconds":3600})",
                       R"({"seconds":3600})", R"({"serial":"S","seconds":"3600"})", R"({"serial":"S"})",
                       "[]", "", R"({"serial":"S","seconds":604801})"};
  for (const char* body : bad) EXPECT_NE(parse_grant_body(body, false).error, "") << body;
  EXPECT_EQ(parse_grant_body(R"({"serial":"S","seconds":2})", true).error, "");
  EXPECT_NE(parse_grant_body(R"({"serial":"S","seconds":0})", true).error, "");

  EXPECT_EQ(parse_revoke_body(R"({"id":"0a1b2c3d"})"), "0a1b2c3d");
  for (const char* body : {R"({"id":"0A1B2C3D"})", R"({"id":"0a1b2c3"})", R"({"id":7})", "{}", "x"})
    EXPECT_FALSE(parse_revoke_body(body)) << body;

  const std::string text =
      wire::write_invite({.host = "relay.example", .port = 8443, .pin = {}, .token = {}, .grant = "abc123"});
  EXPECT_EQ(text, "zorvane://relay.example:8443?grant=abc123");
  const auto read = wire::read_invite(text);
  ASSERT_TRUE(read.invite);
  EXPECT_EQ(read.invite->grant, "abc123");
  EXPECT_EQ(read.invite->token, "");

  const auto several = parse_start_client_body(R"({"invites":["zorvane://a:1?grant=x","zorvane://b:1?grant=y"]})");
  EXPECT_NE(several.error, "");
  const auto one = parse_start_client_body(R"({"invites":["zorvane://a:1?grant=x",""]})");
  EXPECT_NE(one.error, "");  // a blank entry is not an invite
  const auto single = parse_start_client_body(R"({"invite":"zorvane://a:1?grant=x"})");
  EXPECT_EQ(single.invite, "zorvane://a:1?grant=x");
}

}  // namespace
}  // namespace zorvane
