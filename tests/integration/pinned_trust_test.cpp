// Trust by a pin, against the development relay with the certificates of the
// bad-certificate tests: with a pin, exactly the relay whose certificate
// carries the pinned key is accepted, whatever signed it and whatever names
// and dates it carries, and the system's trust store may be empty. A
// mismatch fails before the relay sees a request, and a session resumed from
// a ticket never gets around a pin.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/event_log.hpp"
#include "link/relay_trust.hpp"
#include "wire/relay_protocol.hpp"
#include "support/relay_client.hpp"
#include "support/relay_process.hpp"
#include "support/run_to_end.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;
using test::RelayProcess;

const std::string MISMATCH = "中继证书不匹配：";

std::string pin_of(const std::string& stem) { return test::test_cert_pin(test::test_cert_path(stem + ".pem")); }

class PinnedTrust : public testing::Test {
 protected:
  void SetUp() override {
    // No root at all: a pinned connection needs none.
    test::write_file(files_.file("empty.pem"), "");
    env_.set("SSL_CERT_FILE", files_.file("empty.pem"));
    env_.set("SSL_CERT_DIR", files_.file("no-such-folder"));
  }

  RelayTrustPtr trust(const std::string& pin) { return make_relay_trust(pin, state_); }

  // Connects to `relay` by its IP address, which no certificate here names,
  // as device `serial`; the failure as the log would show it, empty once
  // connected.
  std::string connect(const RelayProcess& relay, const RelayTrustPtr& trust, const std::string& serial) {
    const std::string base = "wss://127.0.0.1:" + std::to_string(relay.port());
    return test::run_to_end(io_, test::connect_relay(wire::agent_url(base, serial, "test-token"), trust)).error;
  }

  // The relay's record of the opening request of `serial`'s connection.
  static test::EventMatch request_of(const std::string& serial) {
    return relay_event("request", {{"target", wire::agent_url("", serial, "test-token")}});
  }

  std::vector<std::string> mismatch_lines() {
    wait_log_written(state_);
    std::vector<std::string> lines;
    for (const std::string& line : test::log_messages(state_))
      if (line.starts_with(MISMATCH)) lines.push_back(line);
    return lines;
  }

  test::TempDir files_;
  test::ScopedEnv env_;
  AppState state_;
  boost::asio::io_context io_;
};

// A failed attempt is made first: once the relay has recorded the request
// of the connection after it, a request of its own would be on record too.
TEST_F(PinnedTrust, ThePinnedKeyIsAcceptedWhateverTheChainNameAndDatesSay) {
  for (const std::string stem : {"localhost", "untrusted", "wronghost", "expired", "notyet", "selfsigned", "nochain"}) {
    RelayProcess relay({.cert = stem});
    const std::string other = stem == "localhost" ? "selfsigned" : "localhost";
    EXPECT_EQ(connect(relay, trust(pin_of(other)), "wrong"), "TLS error: the relay's certificate does not match the pin")
        << stem;
    EXPECT_EQ(connect(relay, trust(pin_of(stem)), "right"), "") << stem;
    EXPECT_TRUE(relay.wait_for_event(request_of("right"), 10s)) << stem;
    EXPECT_EQ(relay.count_events(request_of("wrong")), 0u) << stem << ": the mismatch sent nothing";
  }
  // Without a pin the usual checks apply, and here there is no root to check against.
  RelayProcess relay;
  const std::string unpinned = connect(relay, nullptr, "unpinned");
  EXPECT_TRUE(unpinned.starts_with("IO error: no trusted root certificates")) << unpinned;
}

TEST_F(PinnedTrust, AMismatchIsLoggedOncePerRunOfFailures) {
  const RelayTrustPtr pinned = trust(pin_of("localhost"));
  RelayProcess relay({.cert = "untrusted"});
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_NE(connect(relay, pinned, "emu-5554"), "");
  EXPECT_EQ(mismatch_lines(), (std::vector<std::string>{MISMATCH + "应为 " + pin_of("localhost") + "，收到 " +
                                                         pin_of("untrusted")}));

  relay.restart_with({.cert = "localhost"});
  EXPECT_EQ(connect(relay, pinned, "emu-5554"), "");
  relay.restart_with({.cert = "selfsigned"});
  EXPECT_NE(connect(relay, pinned, "emu-5554"), "");
  EXPECT_NE(connect(relay, pinned, "emu-5554"), "");
  const std::vector<std::string> lines = mismatch_lines();
  ASSERT_EQ(lines.size(), 2u) << "again after a connection matched, and only once";
  EXPECT_EQ(lines[1], MISMATCH + "应为 " + pin_of("localhost") + "，收到 " + pin_of("selfsigned"));
}

// The pin changes while the application runs, as when the user pastes
// another invite. The session from the right pin's connections must not
// carry a connection under the wrong one, however sessions are kept.
TEST_F(PinnedTrust, AResumedSessionNeverGetsAroundAPinChange) {
  RelayProcess relay({.cert = "selfsigned"});
  const RelayTrustPtr right = trust(pin_of("selfsigned"));
  EXPECT_EQ(connect(relay, right, "first"), "");
  EXPECT_EQ(connect(relay, right, "second"), "");
  ASSERT_TRUE(relay.wait_for_event(request_of("second"), 10s));
  for (const auto& event : relay.events()) {
    if (request_of("second")(event)) {
      EXPECT_TRUE(event.value("resumed", false)) << "pinned connections resume sessions too";
    }
  }

  EXPECT_EQ(connect(relay, trust(pin_of("localhost")), "changed"),
            "TLS error: the relay's certificate does not match the pin");
  EXPECT_EQ(connect(relay, right, "back"), "");
  EXPECT_TRUE(relay.wait_for_event(request_of("back"), 10s));
  EXPECT_EQ(relay.count_events(request_of("changed")), 0u);
  EXPECT_EQ(mismatch_lines().size(), 1u);
}

}  // namespace
}  // namespace zorvane
