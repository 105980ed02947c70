// A relay whose certificate does not check out, reached the way the program
// reaches it: by a device agent and by a client tunnel. Each is refused with
// the TLS error in the log before any upgrade request (which carries the
// token) reaches the relay. The same leaf served with its intermediate is
// accepted, so the refusals are about the certificates and nothing else.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

struct BadCertificate {
  const char* stem;
  const char* detail;  // what OpenSSL's verify result says
};

const BadCertificate BAD_CERTIFICATES[] = {
    {"expired", "certificate has expired"},
    {"notyet", "certificate is not yet valid"},
    {"selfsigned", "self-signed certificate"},
    {"wronghost", "hostname mismatch"},
    {"untrusted", "unable to get local issuer certificate"},
    {"nochain", "unable to get local issuer certificate"},
};

struct Served {
  std::unique_ptr<test::RelayProcess> relay;
  std::unique_ptr<test::ClientMode> client;
  test::LocalClient::ReadAll local;
};

TEST(HostileCertificates, AgentsAndTunnelsRefuseThemBeforeAnyRequest) {
  test::StoppedRuns stopped;
  test::trust_test_ca();
  test::SharedDevices agents;

  std::vector<Served> served(std::size(BAD_CERTIFICATES));
  for (std::size_t i = 0; i < served.size(); ++i) {
    test::RelayOptions options;
    options.cert = BAD_CERTIFICATES[i].stem;
    served[i].relay = std::make_unique<test::RelayProcess>(options);
    served[i].client = std::make_unique<test::ClientMode>(stopped, served[i].relay->base());
    agents.share(BAD_CERTIFICATES[i].stem, "M", "test-token", served[i].relay->base());
  }
  for (Served& s : served) {
    const test::LocalClient client = test::connect_local(s.client->port);
    ASSERT_TRUE(client.connected());
    client.send_all("000chost:version");
    s.local = client.read_to_end();
  }

  for (std::size_t i = 0; i < served.size(); ++i) {
    const BadCertificate& bad = BAD_CERTIFICATES[i];
    SCOPED_TRACE(bad.stem);
    const std::string error = std::string("TLS error: certificate verify failed (") + bad.detail + ")";
    EXPECT_TRUE(test::wait_for_log(agents.state, std::string(bad.stem) + ": 连接失败 " + error, 10s))
        << (test::log_messages(agents.state).empty() ? "" : test::log_messages(agents.state).back());
    // Each failed attempt is logged before the local connection is closed,
    // and the warm-up, refused the same way, says so once.
    const AppState& client_state = served[i].client->state;
    EXPECT_EQ(test::count_log_prefix(client_state, "远程连接失败："), 1u);
    EXPECT_EQ(test::count_log_prefix(client_state, "远程连接失败：" + error), 1u);
    EXPECT_TRUE(test::wait_for_log(client_state, "预连接失败：" + error, 10s));
    EXPECT_EQ(test::count_log_prefix(client_state, "预连接"), 1u);
    EXPECT_EQ(served[i].local.data, "");
    EXPECT_NE(served[i].local.error, EAGAIN) << "the local connection was left open";

    const test::RelayProcess& relay = *served[i].relay;
    EXPECT_TRUE(test::wait_until([&] { return relay.count_events(relay_event("tls-failed")) >= 2; }, 10s));
    EXPECT_EQ(relay.count_events(relay_event("request")), 0u) << "an upgrade request (and its token) went out";
  }
  EXPECT_EQ(test::count_log_prefix(agents.state, "远程连接失败"), 0u);
  for (const std::string& message : test::log_messages(agents.state))
    EXPECT_NE(message.find(": 连接失败 TLS error: "), std::string::npos) << message;

  EXPECT_TRUE(agents.stop()) << "an agent kept running";
}

TEST(HostileCertificates, TheSameLeafWithItsIntermediateIsAccepted) {
  test::StoppedRuns stopped;
  test::trust_test_ca();
  test::TcpEcho echo;
  test::RelayOptions options = test::relay_options("127.0.0.1:" + std::to_string(echo.port()));
  options.cert = "chain";
  test::RelayProcess relay(options);
  test::ClientMode client(stopped, relay.base());
  test::SharedDevices agents;
  agents.share("chained", "M", "test-token", relay.base());

  EXPECT_TRUE(test::wait_for_log(agents.state, "chained: 远程端口 22000", 10s));
  const test::LocalClient local = test::connect_local(client.port);
  ASSERT_TRUE(local.connected());
  const test::StreamResult echoed = test::stream_through(local, 4096, 31);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);

  EXPECT_TRUE(agents.stop()) << "an agent kept running";
}

}  // namespace
}  // namespace zorvane
