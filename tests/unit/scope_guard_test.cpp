// The scope guard of a carried adb connection: which requests reach the
// device host's adb server, rewritten how, what comes back to the remote
// client, and in what order. Request strings are the ones adb clients send.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sharing/scope_guard.hpp"

namespace zorvane {

void PrintTo(const RequestDecision& d, std::ostream* os) {
  static const char* const verdicts[] = {"forward", "refuse", "need_transport_id"};
  *os << verdicts[static_cast<int>(d.verdict)] << " '" << d.request << "' answer " << static_cast<int>(d.answer);
}

namespace {

using Verdict = RequestDecision::Verdict;

const std::string S = "127.0.0.1:40001";
constexpr std::uint64_t N = 7;
const std::string PINNED = "host-serial:" + S + ":";

RequestDecision forward(const std::string& sent, AnswerShape answer) { return {Verdict::forward, sent, answer}; }
const RequestDecision REFUSED{};
const RequestDecision NEEDS_ID{Verdict::need_transport_id, {}, AnswerShape::payload};

TEST(ScopeGuardDecision, HostRequestsFollowTheTable) {
  using A = AnswerShape;
  const std::optional<std::uint64_t> unknown;
  const struct {
    std::string request;
    std::optional<std::uint64_t> id;
    RequestDecision expected;
  } cases[] = {
      // Allowed as they are.
      {"host:version", N, forward("host:version", A::payload)},
      {"host:host-features", N, forward("host:host-features", A::payload)},
      {"host:transport:" + S, N, forward("host:transport:" + S, A::transport)},
      {"host:tport:serial:" + S, unknown, forward("host:tport:serial:" + S, A::tport)},
      {PINNED + "features", N, forward(PINNED + "features", A::payload)},
      {PINNED + "get-state", N, forward(PINNED + "get-state", A::payload)},
      {PINNED + "get-serialno", N, forward(PINNED + "get-serialno", A::payload)},
      {PINNED + "get-devpath", N, forward(PINNED + "get-devpath", A::payload)},
      {PINNED + "wait-for-any-device", N, forward(PINNED + "wait-for-any-device", A::wait_for)},
      {PINNED + "wait-for-usb-recovery", N, forward(PINNED + "wait-for-usb-recovery", A::wait_for)},
      {PINNED + "wait-for-local-disconnect", N, forward(PINNED + "wait-for-local-disconnect", A::wait_for)},

      // Device queries without a serial get the shared one; a wait's transport word becomes "any".
      {"host:features", N, forward(PINNED + "features", A::payload)},
      {"host-usb:get-state", N, forward(PINNED + "get-state", A::payload)},
      {"host-local:get-serialno", N, forward(PINNED + "get-serialno", A::payload)},
      {"host:get-devpath", unknown, forward(PINNED + "get-devpath", A::payload)},
      {"host:wait-for-usb-device", N, forward(PINNED + "wait-for-any-device", A::wait_for)},
      {"host-usb:wait-for-usb-bootloader", N, forward(PINNED + "wait-for-any-bootloader", A::wait_for)},
      {"host-local:wait-for-local-sideload", N, forward(PINNED + "wait-for-any-sideload", A::wait_for)},
      {"host:wait-for-any-rescue", N, forward(PINNED + "wait-for-any-rescue", A::wait_for)},

      // Transports without a serial select the shared device.
      {"host:transport-any", N, forward("host:transport:" + S, A::transport)},
      {"host:transport-usb", N, forward("host:transport:" + S, A::transport)},
      {"host:transport-local", N, forward("host:transport:" + S, A::transport)},
      {"host:tport:any", N, forward("host:tport:serial:" + S, A::tport)},
      {"host:tport:usb", N, forward("host:tport:serial:" + S, A::tport)},
      {"host:tport:local", N, forward("host:tport:serial:" + S, A::tport)},

      // By transport id: only the shared device's current one, and only once it is known.
      {"host:transport-id:7", N, forward("host:transport:" + S, A::transport)},
      {"host:tport:id:7", N, forward("host:tport:serial:" + S, A::tport)},
      {"host-transport-id:7:features", N, forward(PINNED + "features", A::payload)},
      {"host-transport-id:7:wait-for-usb-device", N, forward(PINNED + "wait-for-any-device", A::wait_for)},
      {"host:transport-id:8", N, REFUSED},
      {"host:tport:id:70", N, REFUSED},
      {"host-transport-id:8:get-state", N, REFUSED},
      {"host:transport-id:07", N, REFUSED},
      {"host:transport-id:7", unknown, NEEDS_ID},
      {"host:tport:id:12345", unknown, NEEDS_ID},
      {"host-transport-id:3:get-state", unknown, NEEDS_ID},
      {"host-transport-id:18446744073709551615:wait-for-any-device", unknown, NEEDS_ID},
      {"host-transport-id:3:kill", unknown, REFUSED},  // refused whatever the id
      {"host:transport-id:007", unknown, REFUSED},
      {"host:transport-id:", unknown, REFUSED},
      {"host:transport-id:7x", unknown, REFUSED},
      {"host:tport:id:-7", unknown, REFUSED},
      {"host-transport-id:123456789012345678901:features", unknown, REFUSED},

      // Listings, cut down to the shared device on the way back.
      {"host:devices", N, forward("host:devices", A::devices)},
      {"host:devices-l", N, forward("host:devices-l", A::devices)},
      {"host:track-devices", N, forward("host:track-devices", A::track)},
      {"host:track-devices-l", N, forward("host:track-devices-l", A::track)},

      // The server itself, after every prefix it accepts.
      {"host:kill", N, REFUSED},
      {PINNED + "kill", N, REFUSED},
      {"host-usb:kill", N, REFUSED},
      {"host-local:kill", N, REFUSED},
      {"host-transport-id:7:kill", N, REFUSED},
      {"host:server-status", N, REFUSED},
      {"host:reconnect", N, REFUSED},
      {PINNED + "reconnect", N, REFUSED},
      {"host:reconnect-offline", N, REFUSED},
      {PINNED + "attach", N, REFUSED},
      {PINNED + "detach", N, REFUSED},
      {"host:emulator:5554", N, REFUSED},
      // Its network and its other devices.
      {"host:connect:192.168.1.20:5555", N, REFUSED},
      {PINNED + "connect:127.0.0.1:40003", N, REFUSED},
      {"host:disconnect:" + S, N, REFUSED},
      {"host:disconnect:", N, REFUSED},
      {"host:pair:123456:192.168.1.20:37000", N, REFUSED},
      {"host:mdns:check", N, REFUSED},
      {"host:mdns:services", N, REFUSED},
      // Listeners on the device host.
      {"host:forward:tcp:6100;tcp:7100", N, REFUSED},
      {PINNED + "forward:tcp:6100;tcp:7100", N, REFUSED},
      {"host-usb:forward:norebind:tcp:6100;tcp:7100", N, REFUSED},
      {"host-transport-id:7:forward:tcp:6100;tcp:7100", N, REFUSED},
      {PINNED + "killforward:tcp:6100", N, REFUSED},
      {"host:killforward-all", N, REFUSED},
      {PINNED + "killforward-all", N, REFUSED},
      {"host:list-forward", N, REFUSED},
      {PINNED + "list-forward", N, REFUSED},
      // Other serials, including ones the server would match loosely.
      {"host:transport:emulator-5554", N, REFUSED},
      {"host:transport:127.0.0.1", N, REFUSED},
      {"host:transport:127.0.0.1:4000", N, REFUSED},
      {"host:transport:127.0.0.1:400011", N, REFUSED},
      {"host:transport:27.0.0.1:40001", N, REFUSED},
      {"host:tport:serial:127.0.0.1", N, REFUSED},
      {"host-serial:127.0.0.1:get-state", N, REFUSED},
      {"host-serial:127.0.0.1:40003:get-state", N, REFUSED},
      {"host-serial:27.0.0.1:40001:features", N, REFUSED},
      {"host-serial:127.0.0.1:400011:features", N, REFUSED},
      {"host:transport:" + S + " ", N, REFUSED},
      // Near misses of allowed requests.
      {"HOST:version", N, REFUSED},
      {"host:version\n", N, REFUSED},
      {"host:versio", N, REFUSED},
      {"host:", N, REFUSED},
      {PINNED, N, REFUSED},
      {PINNED + "features:x", N, REFUSED},
      {PINNED + "wait-for-device", N, REFUSED},
      {PINNED + "wait-for-any-unauthorized", N, REFUSED},
      {"host:wait-for-any-device-x", N, REFUSED},
      {"host-usb:transport-any", N, REFUSED},
      {PINNED + "transport-any", N, REFUSED},
      {"host-foo:version", N, REFUSED},
      {"host-serial:" + S, N, REFUSED},
      // Device services with no transport: the server would pick any device.
      {"shell:ls", N, REFUSED},
      {"sync:", N, REFUSED},
      {"reverse:list-forward", N, REFUSED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_host_request(c.request, S, c.id), c.expected) << "'" << c.request << "'";
}

TEST(ScopeGuardDecision, AnotherSerialBuildsAnotherTable) {
  const std::string emulator = "emulator-5554";
  EXPECT_EQ(decide_host_request("host:transport:emulator-5554", emulator, 2),
            forward("host:transport:emulator-5554", AnswerShape::transport));
  EXPECT_EQ(decide_host_request("host:features", emulator, 2),
            forward("host-serial:emulator-5554:features", AnswerShape::payload));
  EXPECT_EQ(decide_host_request("host:transport:emulator-555", emulator, 2), REFUSED);
  EXPECT_EQ(decide_host_request("host:transport:" + S, emulator, 2), REFUSED);
  EXPECT_EQ(decide_host_request("host:transport-id:2", emulator, 2),
            forward("host:transport:emulator-5554", AnswerShape::transport));
}

TEST(ScopeGuardDecision, DeviceServicesAfterATransport) {
  const struct {
    std::string request;
    bool allowed;
  } cases[] = {
      {"shell:", true},
      {"shell:echo hi", true},
      {"shell,v2,raw:ls -l", true},
      {"exec:cat /sdcard/x", true},
      {"sync:", true},
      {"tcp:8080", true},
      {"localabstract:scrcpy", true},
      {"jdwp:1234", true},
      {"framebuffer:", true},
      {"reverse:forward:tcp:6100;tcp:7100", false},
      {"reverse:forward:norebind:tcp:6100;tcp:7100", false},
      {"reverse:killforward:tcp:6100", false},
      {"reverse:killforward-all", false},
      {"reverse:list-forward", false},
      {"reverse:", false},
      {"tcpip:5555", false},
      {"tcpip:", false},
  };
  for (const auto& c : cases) {
    const RequestDecision expected = c.allowed ? forward(c.request, AnswerShape::service) : REFUSED;
    EXPECT_EQ(decide_device_service(c.request), expected) << "'" << c.request << "'";
  }
}

const std::string LINE_S = S + "        device product:fake model:FakeDevice_1 device:fake transport_id:7\n";
const std::string LINE_OTHER =
    "127.0.0.1:40003        device product:fake model:FakeDevice_2 device:fake transport_id:8\n";
const std::string LINE_LONGER =
    "127.0.0.1:400011       device product:fake model:FakeDevice_3 device:fake transport_id:9\n";

TEST(ScopeGuardDecision, ListingsKeepOnlyTheSharedDevice) {
  const struct {
    const char* name;
    std::string listing;
    std::string kept;
  } cases[] = {
      {"no devices", "", ""},
      {"only the shared one", LINE_S, LINE_S},
      {"among others, wherever it is", LINE_OTHER + LINE_S + LINE_LONGER, LINE_S},
      {"a serial it is a prefix of", LINE_LONGER, ""},
      {"a serial that is a prefix of it", "127.0.0.1 device\n127.0.0.1:4000 device\n", ""},
      {"a serial that ends like it", "27.0.0.1:40001 device\nx127.0.0.1:40001 device\n", ""},
      {"short form with a tab", S + "\tdevice\n" + "emulator-5554\tdevice\n", S + "\tdevice\n"},
      {"any state is kept", S + "\toffline\n", S + "\toffline\n"},
      {"no final newline", LINE_OTHER + S + "\tdevice", S + "\tdevice"},
      {"the serial alone on a line", S + "\n", S + "\n"},
      {"CRLF lines", S + " device\r\nemulator-5554 device\r\n", S + " device\r\n"},
      {"the serial further along the line", "emulator-5554 device " + S + "\n", ""},
      {"an empty line", "\n" + LINE_S, LINE_S},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_device_lines(c.listing, S), c.kept) << c.name;
}

}  // namespace
}  // namespace zorvane
