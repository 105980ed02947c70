// The relay connection against the development relay, run as a real process
// on a free loopback port with the test CA.

#include <gtest/gtest.h>

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "link/relay_connection.hpp"
#include "wire/relay_protocol.hpp"
#include "support/ports.hpp"
#include "support/relay_client.hpp"
#include "support/relay_process.hpp"
#include "support/run_to_end.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::relay_event;
using test::RelayOptions;
using test::RelayProcess;

// Distinctive, so that finding it in a description cannot be a coincidence.
const std::string TOKEN = "Tq7-zorvane-secret-91x";

// An event loop on the test thread. Each run() drives one operation to its end;
// the connections it made stay usable by later runs.
struct Loop {
  asio::io_context context;

  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run_to_end(context, std::move(task));
  }

  RelayConnectionPtr connect(const std::string& url) {
    test::RelayConnectResult result = run(test::connect_relay(url));
    EXPECT_TRUE(result.connection) << result.error;
    return std::move(result.connection);
  }

  std::string connect_error(const std::string& url) {
    test::RelayConnectResult result = run(test::connect_relay(url));
    EXPECT_FALSE(result.connection);
    EXPECT_EQ(result.error.find(TOKEN), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
    return result.error;
  }

  // Binary messages until `size` bytes have come; message boundaries of the
  // echoed stream are the relay's and the echo server's, not ours.
  std::string receive_bytes(RelayConnection& connection, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
      const RelayItem item = run(relay_receive(connection));
      if (item.kind != RelayItemKind::binary) {
        ADD_FAILURE() << "expected binary, got kind " << static_cast<int>(item.kind) << " " << error_text(item.error);
        break;
      }
      bytes.append(item.payload);
    }
    return bytes;
  }
};

class RelayConnectionTest : public testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(); }
  Loop loop;
};

RelayOptions with_token(RelayOptions options) {
  options.token = TOKEN;
  return options;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xFF);
  return bytes;
}

TEST_F(RelayConnectionTest, RegistersWithOnlyTheStandardHandshakeHeaders) {
  RelayProcess relay(with_token({}));
  const std::string url = wire::agent_url(relay.base(), "emu-5554", TOKEN);
  RelayConnectionPtr connection = loop.connect(url);
  ASSERT_TRUE(connection);

  EXPECT_EQ(error_text(loop.run(relay_send(*connection, RelayMessageKind::text, wire::register_message("emu-5554", "Pixel 7")))),
            "");
  const RelayItem ack = loop.run(relay_receive(*connection));
  ASSERT_EQ(ack.kind, RelayItemKind::text) << error_text(ack.error);
  EXPECT_TRUE(wire::register_ack_port(ack.payload)) << ack.payload;
  EXPECT_TRUE(relay.wait_for_event(relay_event("message", {{"kind", "text"}, {"text", wire::register_message("emu-5554", "Pixel 7")}}), 10s));

  const auto requests = relay.events();
  const auto request = std::find_if(requests.begin(), requests.end(),
                                    [](const nlohmann::json& e) { return e["event"] == "request"; });
  ASSERT_NE(request, requests.end());
  EXPECT_EQ((*request)["method"], "GET");
  EXPECT_EQ((*request)["target"], url.substr(relay.base().size()));
  std::set<std::string> names;
  for (const auto& [name, value] : (*request)["headers"].items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  EXPECT_EQ((*request)["headers"]["host"], "localhost:" + std::to_string(relay.port()));
  EXPECT_EQ((*request)["headers"]["sec-websocket-version"], "13");
}

TEST_F(RelayConnectionTest, CarriesBinaryMessagesOfEverySizeUnchanged) {
  test::TcpEcho echo;
  RelayProcess relay(with_token({.target = "127.0.0.1:" + std::to_string(echo.port())}));
  RelayConnectionPtr connection = loop.connect(wire::adb_client_url(relay.base(), 22000, TOKEN));
  ASSERT_TRUE(connection);

  for (const std::size_t size : {std::size_t{1}, std::size_t{24}, std::size_t{16383}, std::size_t{16384},
                                 std::size_t{16385}, std::size_t{1} << 20}) {
    const std::string sent = pattern(size);
    ASSERT_EQ(error_text(loop.run(relay_send(*connection, RelayMessageKind::binary, sent))), "") << size;
    const std::string back = loop.receive_bytes(*connection, size);
    ASSERT_EQ(back.size(), size);
    EXPECT_TRUE(back == sent) << "bytes differ for size " << size;
  }
  // Each send reached the relay as one message of exactly its size.
  EXPECT_EQ(relay.wait_for_count(relay_event("message", {{"kind", "binary"}, {"size", 16384}}), 1), 1u);
  EXPECT_EQ(relay.wait_for_count(relay_event("message", {{"kind", "binary"}, {"size", 1 << 20}}), 1), 1u);
}

using Items = std::vector<std::pair<RelayItemKind, std::string>>;

// Everything received up to and including the first end or error.
Items receive_all(Loop& loop, RelayConnection& connection) {
  Items items;
  for (;;) {
    const RelayItem item = loop.run(relay_receive(connection));
    items.emplace_back(item.kind, item.kind == RelayItemKind::error ? error_text(item.error) : std::string(item.payload));
    if (item.kind == RelayItemKind::end || item.kind == RelayItemKind::error) return items;
  }
}

TEST_F(RelayConnectionTest, AnswersPingsQuietlyAndEndsOnTheRelaysClose) {
  RelayProcess relay(
      with_token({.extra_args = {"--client-script", "bin:414243,ping,bin:44,wait", "--close-agents-after-ack"}}));

  // The ping between two messages is answered and not handed to the caller.
  RelayConnectionPtr client = loop.connect(wire::adb_client_url(relay.base(), 22000, TOKEN));
  ASSERT_TRUE(client);
  EXPECT_EQ(loop.run(relay_receive(*client)).payload, "ABC");
  EXPECT_EQ(loop.run(relay_receive(*client)).payload, "D");
  EXPECT_TRUE(relay.wait_for_event(relay_event("control", {{"kind", "pong"}}), 10s));

  // A close frame after the register-ack ends the stream in order.
  RelayConnectionPtr agent = loop.connect(wire::agent_url(relay.base(), "emu-5554", TOKEN));
  ASSERT_TRUE(agent);
  ASSERT_EQ(error_text(loop.run(relay_send(*agent, RelayMessageKind::text, wire::register_message("emu-5554", "Pixel 7")))), "");
  const Items items = receive_all(loop, *agent);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, RelayItemKind::text);
  EXPECT_EQ(items[1], (std::pair<RelayItemKind, std::string>{RelayItemKind::end, ""}));
  EXPECT_EQ(error_text(loop.run(relay_send(*agent, RelayMessageKind::text, "late"))), "Trying to work with closed connection");
}

// No close frame and no TLS close_notify: indistinguishable from a cut
// connection, so it is an error rather than an orderly end.
TEST_F(RelayConnectionTest, ARelayThatVanishesIsAnError) {
  RelayProcess relay(with_token({}));
  RelayConnectionPtr connection = loop.connect(wire::agent_url(relay.base(), "emu-5554", TOKEN));
  ASSERT_TRUE(connection);
  relay.kill();
  const RelayItem item = loop.run(relay_receive(*connection));
  EXPECT_EQ(item.kind, RelayItemKind::error);
  EXPECT_EQ(error_text(item.error), "IO error: stream truncated");
}

TEST_F(RelayConnectionTest, WrongTokenIsTheRelaysRefusal) {
  RelayOptions options = with_token({});
  options.token = "another-token";
  RelayProcess relay(options);
  EXPECT_EQ(loop.connect_error(wire::agent_url(relay.base(), "emu-5554", TOKEN)), "HTTP error: 401 Unauthorized");
  EXPECT_TRUE(relay.wait_for_event(relay_event("refused", {{"status", 401}}), 10s));
}

TEST_F(RelayConnectionTest, RefusesCertificatesThatDoNotCheckOut) {
  const struct {
    std::string cert, host, detail;
  } cases[] = {
      {"untrusted", "localhost", "unable to get local issuer certificate"},
      {"wronghost", "localhost", "hostname mismatch"},
      {"wronghost", "127.0.0.1", "IP address mismatch"},
      {"expired", "localhost", "certificate has expired"},
  };
  for (const auto& c : cases) {
    RelayProcess relay(with_token({.cert = c.cert}));
    const std::string base = "wss://" + c.host + ":" + std::to_string(relay.port());
    const std::string error = loop.connect_error(wire::agent_url(base, "emu-5554", TOKEN));
    EXPECT_EQ(error, "TLS error: certificate verify failed (" + c.detail + ")") << c.cert << " " << c.host;
    // The upgrade request, and with it the token, never went out.
    EXPECT_TRUE(relay.wait_for_event(relay_event("tls-failed"), 10s)) << c.cert;
    EXPECT_EQ(relay.count_events(relay_event("request")), 0u) << c.cert;
  }
}

// IP literals are checked against the certificate's IP addresses, not its
// names, and keep their brackets in the Host header.
TEST_F(RelayConnectionTest, ConnectsToIpLiteralsTheCertificateNames) {
  const struct {
    std::string listen, host;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const auto& c : cases) {
    RelayProcess relay(with_token({.extra_args = {"--listen", c.listen}}));
    const std::string authority = c.host + ":" + std::to_string(relay.port());
    EXPECT_TRUE(loop.connect(wire::agent_url("wss://" + authority, "emu-5554", TOKEN))) << c.host;
    EXPECT_TRUE(relay.wait_for_event(relay_event("request"), 10s));
    for (const auto& event : relay.events()) {
      if (event["event"] == "request") {
        EXPECT_EQ(event["headers"]["host"], authority);
      }
    }
  }
}

TEST_F(RelayConnectionTest, UnreachableRelayAndUnusableUrlsAreDescribed) {
  const std::string port = std::to_string(test::closed_port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string error = loop.connect_error(wire::agent_url("wss://" + host + ":" + port, "emu", TOKEN));
    EXPECT_EQ(error, "IO error: Connection refused") << host;
  }
  const std::vector<std::string> unusable = {"ws://localhost:" + port, "localhost:" + port, "wss://:" + port,
                                             "wss://localhost:0"};
  for (const std::string& base : unusable) {
    EXPECT_TRUE(loop.connect_error(wire::agent_url(base, "emu", TOKEN)).starts_with("URL error: ")) << base;
  }
}

// Stands in for a tunnel whose two directions are both waiting when the other
// side ends it: the write of a large message and the read are both pending
// when the connection is closed or dropped.
asio::awaitable<void> send_into(RelayConnection& connection, const std::string& payload, std::string* result) {
  const Error sent = co_await relay_send(connection, RelayMessageKind::binary, payload);
  *result = error_text(sent);
}
asio::awaitable<void> receive_into(RelayConnection& connection, RelayItem* result) {
  *result = co_await relay_receive(connection);
}

TEST_F(RelayConnectionTest, ClosingWhileSendingAndReceivingEndsBothAtOnce) {
  test::TcpEcho echo;
  RelayProcess relay(with_token({.target = "127.0.0.1:" + std::to_string(echo.port())}));
  const std::string payload = pattern(4u << 20);
  for (const bool drop : {false, true}) {
    RelayConnectionPtr connection = loop.connect(wire::adb_client_url(relay.base(), 22000, TOKEN));
    ASSERT_TRUE(connection);
    std::string sent = "not finished";
    RelayItem received{RelayItemKind::binary, {}, {ErrorKind::plain, "not finished"}};
    asio::co_spawn(loop.context, send_into(*connection, payload, &sent), asio::detached);
    asio::co_spawn(loop.context, receive_into(*connection, &received), asio::detached);
    // Runs after both have started their I/O: co_spawn starts tasks in order.
    asio::post(loop.context, [&] {
      if (drop)
        connection.reset();
      else
        relay_abort(*connection);
    });
    loop.context.restart();
    loop.context.run();
    EXPECT_EQ(sent, "Trying to work with closed connection") << "drop " << drop;
    EXPECT_EQ(received.kind, RelayItemKind::error) << "drop " << drop;
    EXPECT_EQ(error_text(received.error), "Trying to work with closed connection") << "drop " << drop;
    if (connection) {
      EXPECT_EQ(error_text(loop.run(relay_send(*connection, RelayMessageKind::binary, "x"))),
                "Trying to work with closed connection");
      EXPECT_EQ(error_text(loop.run(relay_receive(*connection)).error), "Trying to work with closed connection");
    }
  }
}

// The shared root store follows the files and paths that name it.
class TrustRootsTest : public RelayConnectionTest {
 protected:
  void TearDown() override {
    test::trust_test_ca();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zorvane-roots-" + std::to_string(::getpid()));
};

void copy_file(const std::string& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

TEST_F(TrustRootsTest, ReloadsWhenTheBundleChangesAndReportsMissingRoots) {
  RelayProcess relay(with_token({}));
  const std::string url = wire::agent_url(relay.base(), "emu-5554", TOKEN);
  std::filesystem::create_directories(dir);
  const std::filesystem::path bundle = dir / "bundle.pem";
  ::setenv("SSL_CERT_DIR", (dir / "no-such-dir").c_str(), 1);

  copy_file(test::test_cert_path("other-ca.pem"), bundle);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  EXPECT_TRUE(loop.connect_error(url).starts_with("TLS error: certificate verify failed")) << "other CA";

  copy_file(test::test_cert_path("ca.pem"), bundle);  // the same path, rewritten
  EXPECT_TRUE(loop.connect(url)) << "after the bundle was rewritten";

  ::setenv("SSL_CERT_FILE", (dir / "no-such-file.pem").c_str(), 1);
  EXPECT_TRUE(loop.connect_error(url).starts_with("IO error: no trusted root certificates")) << "no roots";

  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  EXPECT_TRUE(loop.connect(url)) << "back to the bundle";
}

// A session resumed from a ticket skips the certificate check, so tickets
// from before the roots were loaded again are never used.
TEST_F(TrustRootsTest, ResumesOnlySessionsMadeUnderTheRootsNowLoaded) {
  RelayProcess relay(with_token({}));
  const std::string url = wire::agent_url(relay.base(), "emu-5554", TOKEN);
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(loop.connect(url));
  EXPECT_TRUE(loop.connect(url)) << "with a ticket from the first";
  const std::filesystem::path copy = dir / "same-ca.pem";
  copy_file(test::test_cert_path("ca.pem"), copy);
  ::setenv("SSL_CERT_FILE", copy.c_str(), 1);  // the same CA, loaded again
  EXPECT_TRUE(loop.connect(url)) << "after the roots were loaded again";
  EXPECT_TRUE(loop.connect(url)) << "with a ticket from the third";

  ASSERT_TRUE(test::wait_until([&] { return relay.count_events(relay_event("request")) == 4; }, 10s));
  std::vector<bool> resumed;
  for (const auto& event : relay.events())
    if (event["event"] == "request") resumed.push_back(event["resumed"].get<bool>());
  // Whether the first could resume depends on what this process met before.
  EXPECT_EQ(std::vector<bool>(resumed.begin() + 1, resumed.end()), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace zorvane
