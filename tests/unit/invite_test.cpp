// The invite, written by the relay and read by the application: one line,
// percent-encoded where a URI needs it, members a reader does not know
// skipped.

#include <gtest/gtest.h>

#include <string>

#include "wire/invite.hpp"

namespace zorvane::wire {
namespace {

// A pin in the form the reader accepts, "sha256:" and 64 lowercase hex digits; the lenient cases
// also expect it as what an uppercase-hex pin reads back as.
const std::string PIN = "sha256:" + std::string(64, 'a');

// Each case is checked both ways: write_invite must give exactly the text, and read_invite of that
// text must give back all four members, so a change to either side fails here.
TEST(Invite, WrittenAsOneLineThatReadsBack) {
  // An empty pin writes no pin member, the pin comes before the token, and an IPv6 host is written
  // in brackets but kept without them in the Invite.
  const struct {
    Invite invite;
    std::string text;
  } cases[] = {
      {{.host = "relay.example.net", .port = 443, .pin = PIN, .token = "Ab-_09"},
       "zorvane://relay.example.net:443?pin=" + PIN + "&token=Ab-_09"},
      {{.host = "192.0.2.7", .port = 9443, .pin = "", .token = "t"}, "zorvane://192.0.2.7:9443?token=t"},
      {{.host = "2001:db8::1", .port = 8443, .pin = PIN, .token = "t"},
       "zorvane://[2001:db8::1]:8443?pin=" + PIN + "&token=t"},
      // Hand-made tokens may hold anything: what splits members, '+', '%',
      // blanks and UTF-8 are encoded; what a query allows stays.
      {{.host = "h", .port = 1, .pin = "", .token = "a&b=c+d%e f#g~h:i/j?k令"},
       "zorvane://h:1?token=a%26b%3Dc%2Bd%25e%20f%23g~h:i/j?k%E4%BB%A4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_invite(c.invite), c.text);
    const InviteResult read = read_invite(c.text);
    // ASSERT leaves the whole test on the first unreadable case, so later cases are not run; the
    // error is cast to int so the enum prints as a number.
    ASSERT_TRUE(read.invite) << c.text << " gave error " << static_cast<int>(read.error);
    EXPECT_EQ(read.invite->host, c.invite.host) << c.text;
    EXPECT_EQ(read.invite->port, c.invite.port) << c.text;
    EXPECT_EQ(read.invite->pin, c.invite.pin) << c.text;
    EXPECT_EQ(read.invite->token, c.invite.token) << c.text;
  }
}

// Each text differs from what write_invite makes yet must read as the listed members: outer blanks
// and CR LF are trimmed, the scheme's case is ignored, a missing port is 443, unknown members are
// skipped even when named like port, a repeated token keeps its last value, empty pieces are
// ignored, escapes may use either hex case, an uppercase-hex pin comes back lowercase, an empty
// pin is none, and a fragment is dropped.
TEST(Invite, ReaderIsLenientWhereAPastedLineMayDiffer) {
  const struct {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string pin, token;
  } cases[] = {
      {"  zorvane://h:1?token=t\r\n", "h", 1, "", "t"},                       // a pasted line's blanks
      {"ZORVANE://h:1/?token=t", "h", 1, "", "t"},                            // scheme's case, a bare "/"
      {"zorvane://h?token=t", "h", 443, "", "t"},                             // no port
      {"zorvane://h:1?grant=x&token=t&port=22001&later=%41", "h", 1, "", "t"},  // unknown members
      {"zorvane://h:1?token=old&token=new", "h", 1, "", "new"},               // the later one wins
      {"zorvane://h:1?&&token=%74%6f%6B&", "h", 1, "", "tok"},                // empty pieces, escapes of either case
      {"zorvane://h:1?pin=sha256:" + std::string(64, 'A') + "&token=t", "h", 1, PIN, "t"},
      {"zorvane://h:1?pin=&token=t", "h", 1, "", "t"},                        // an empty pin is none
      {"zorvane://h:1?token=t#ignored", "h", 1, "", "t"},
  };
  for (const auto& c : cases) {
    const InviteResult read = read_invite(c.text);
    ASSERT_TRUE(read.invite) << c.text << " gave error " << static_cast<int>(read.error);
    EXPECT_EQ(read.invite->host, c.host) << c.text;
    EXPECT_EQ(read.invite->port, c.port) << c.text;
    EXPECT_EQ(read.invite->pin, c.pin) << c.text;
    EXPECT_EQ(read.invite->token, c.token) << c.text;
  }
}

// Each text must give no invite and exactly the listed InviteError: an empty host is no_host even
// with a port; an unclosed or non-IPv6 bracket is bad_host; port 0, above 65535, letters or empty
// is bad_port; a path other than a bare "/" is bad_path; a cut-short or non-hex escape is
// bad_escape; a prefix other than lowercase "sha256:" or a digest that is not 64 hex digits is
// bad_pin; a missing or empty token is no_token.
TEST(Invite, WhatIsWrongIsNamed) {
  const std::pair<std::string, InviteError> cases[] = {
      {"", InviteError::not_an_invite},
      {"wss://h:1?token=t", InviteError::not_an_invite},
      {"zorvane:h:1?token=t", InviteError::not_an_invite},
      {"zorvane://:1?token=t", InviteError::no_host},
      {"zorvane://?token=t", InviteError::no_host},
      {"zorvane://h h:1?token=t", InviteError::bad_host},
      {"zorvane://[::1?token=t", InviteError::bad_host},
      {"zorvane://[nope]:1?token=t", InviteError::bad_host},
      {"zorvane://h:0?token=t", InviteError::bad_port},
      {"zorvane://h:65536?token=t", InviteError::bad_port},
      {"zorvane://h:x?token=t", InviteError::bad_port},
      {"zorvane://h:?token=t", InviteError::bad_port},
      {"zorvane://h:1/path?token=t", InviteError::bad_path},
      {"zorvane://h:1?token=%2", InviteError::bad_escape},
      {"zorvane://h:1?token=%zz", InviteError::bad_escape},
      {"zorvane://h:1?pin=sha256:abc&token=t", InviteError::bad_pin},
      {"zorvane://h:1?pin=SHA256:" + std::string(64, 'a') + "&token=t", InviteError::bad_pin},
      {"zorvane://h:1?pin=md5:" + std::string(64, 'a') + "&token=t", InviteError::bad_pin},
      {"zorvane://h:1?pin=sha256:" + std::string(63, 'a') + "g&token=t", InviteError::bad_pin},
      {"zorvane://h:1", InviteError::no_token},
      {"zorvane://h:1?pin=" + PIN, InviteError::no_token},
      {"zorvane://h:1?token=", InviteError::no_token},
  };
  for (const auto& [text, error] : cases) {
    const InviteResult read = read_invite(text);
    EXPECT_FALSE(read.invite) << text;
    EXPECT_EQ(read.error, error) << text;
  }
}

}  // namespace
}  // namespace zorvane::wire
