/*
 * Checks parse_relay_url, which splits a wss URL into host, port, authority and request target, or
 * refuses it with a reason. The accepted cases fix the normalizing rules: the scheme matches in
 * any case, the host keeps its case, port 443 (given or implied) is left out of the authority, an
 * empty path becomes "/", and brackets come off an IPv6 host but stay in the authority. The
 * refused cases check that an error names its reason and carries none of the URL.
 */
#include <gtest/gtest.h>

#include "link/relay_url.hpp"

namespace zorvane {
namespace {

TEST(RelayUrl, SplitsAcceptedAddresses) {
  const struct {
    std::string url, host;
    bool is_ip;
    std::uint16_t port;
    std::string authority, target;
  } cases[] = {
      {"wss://relay.example/?role=agent&token=a%20b", "relay.example", false, 443, "relay.example",
       "/?role=agent&token=a%20b"},
      {"wss://localhost:8443/?role=adb-client&port=22000&token=", "localhost", false, 8443, "localhost:8443",
       "/?role=adb-client&port=22000&token="},
      {"WSS://Relay.Example:443/p/q", "Relay.Example", false, 443, "Relay.Example", "/p/q"},
      {"wss://relay.example", "relay.example", false, 443, "relay.example", "/"},
      {"wss://relay.example?x=1", "relay.example", false, 443, "relay.example", "/?x=1"},
      {"wss://127.0.0.1:65535/", "127.0.0.1", true, 65535, "127.0.0.1:65535", "/"},
      {"wss://[::1]:9000/?a=b", "::1", true, 9000, "[::1]:9000", "/?a=b"},
      {"wss://[2001:db8::5]/", "2001:db8::5", true, 443, "[2001:db8::5]", "/"},
      // Looks numeric but is not an IPv4 literal: verified as a name.
      {"wss://10.0.0/", "10.0.0", false, 443, "10.0.0", "/"},
  };
  for (const auto& c : cases) {
    const RelayUrlResult result = parse_relay_url(c.url);
    // ASSERT leaves the test at the first refused URL, because the field checks below would read
    // an empty optional.
    ASSERT_TRUE(result.address) << c.url << ": " << result.error;
    EXPECT_EQ(result.address->host, c.host) << c.url;
    EXPECT_EQ(result.address->host_is_ip, c.is_ip) << c.url;
    EXPECT_EQ(result.address->port, c.port) << c.url;
    EXPECT_EQ(result.address->authority, c.authority) << c.url;
    EXPECT_EQ(result.address->target, c.target) << c.url;
  }
}

TEST(RelayUrl, RefusesWithAReasonThatLeavesTheUrlOut) {
  // Each bad URL carries this token, and most carry the host, so the checks below can see if any
  // part of the URL reaches the error text.
  const std::string token = "Sekr1tT0ken";
  const struct {
    std::string url, reason;
  } cases[] = {
      {"relay.example/?token=" + token, "no scheme"},
      {"http://relay.example/?token=" + token, "unsupported scheme"},
      {"ws://relay.example/?token=" + token, "unsupported scheme"},
      {"wss:///?token=" + token, "no host"},
      {"wss://:8443/?token=" + token, "no host"},
      {"wss://relay.example:/?token=" + token, "invalid port"},
      {"wss://relay.example:0/?token=" + token, "invalid port"},
      {"wss://relay.example:65536/?token=" + token, "invalid port"},
      {"wss://relay.example:84x3/?token=" + token, "invalid port"},
      {"wss://relay.example:1:2/?token=" + token, "invalid port"},
      {"wss://user:" + token + "@relay.example/", "user information"},
      {"wss://[::1/?token=" + token, "unterminated IPv6"},
      {"wss://[not-ip]/?token=" + token, "invalid IPv6"},
      {"wss://[::1]x/?token=" + token, "after the IPv6"},
      {"wss://re lay.example/?token=" + token, "invalid character"},
      {"wss://relay.example/?token=" + token + "#frag", "fragments"},
      {"wss://relay.example/?token=" + token + " x", "percent-encoded"},
      {"wss://relay.example/?token=" + token + "\r\nX-Injected: 1", "percent-encoded"},
      {"wss://relay.example/?token=\xE4\xB8\xAD" + token, "percent-encoded"},
  };
  for (const auto& c : cases) {
    const RelayUrlResult result = parse_relay_url(c.url);
    EXPECT_FALSE(result.address) << c.url;
    EXPECT_TRUE(result.error.starts_with("URL error: ")) << result.error;
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.url << " gave " << result.error;
    // The error may hold neither the token, the host nor a newline, including for the URL with CR
    // LF in it, so it can go into a single log line whole.
    EXPECT_EQ(result.error.find(token), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find("relay.example"), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
  }
}

}  // namespace
}  // namespace zorvane
