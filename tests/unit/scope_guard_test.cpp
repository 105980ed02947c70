// The scope guard of a carried adb connection: which requests reach the
// device host's adb server, rewritten how, what comes back to the remote
// client, and in what order. Request strings are the ones adb clients send.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sharing/scope_guard.hpp"

namespace zorvane {

// gtest finds PrintTo next to RequestDecision and uses it in failure messages. The names are
// indexed by the verdict's value, so their order must follow Verdict's.
void PrintTo(const RequestDecision& d, std::ostream* os) {
  static const char* const verdicts[] = {"forward", "refuse", "need_transport_id"};
  *os << verdicts[static_cast<int>(d.verdict)] << " '" << d.request << "' answer " << static_cast<int>(d.answer);
}

namespace {

using Verdict = RequestDecision::Verdict;

// The shared device's serial. N is its transport id and PINNED is the prefix that device queries
// are rewritten to, so they can only address S.
const std::string S = "127.0.0.1:40001";
constexpr std::uint64_t N = 7;
const std::string PINNED = "host-serial:" + S + ":";
// The 8 little-endian bytes of transport id 7, as a tport answer carries them.
const std::string ID_BYTES("\x07\0\0\0\0\0\0\0", 8);

// adb request framing: four lowercase hex digits of the length, then the text. "host:version" has
// 12 bytes, giving "000chost:version". The buffer holds four digits and the terminating NUL, so it
// fits lengths up to 0xFFFF.
std::string framed(const std::string& text) {
  char length[8];
  std::snprintf(length, sizeof length, "%04zx", text.size());
  return length + text;
}

// The same framing in upper-case hex. Servers may send it, and the guard must read it and re-frame
// in lower case, as the devices-l conversation checks.
std::string framed_upper(const std::string& text) {
  char length[8];
  std::snprintf(length, sizeof length, "%04zX", text.size());
  return length + text;
}

// adb's failure reply: FAIL followed by the framed message.
std::string fail(const std::string& message) { return "FAIL" + framed(message); }

// What a remote user's adb prints for a reverse anywhere but through the
// device in their own adb.
const std::string USE_OWN_ADB =
    "zorvane: adb reverse works only through the remote device in your own adb "
    "(adb -s 127.0.0.1:PORT reverse ..., with client mode's \"join my adb\" on), not through this port";

// The refusal the guard is expected to send. A reverse: request gets the USE_OWN_ADB hint, and any
// other request is quoted back.
std::string refusal(const std::string& request) {
  if (request.starts_with("reverse:")) return fail(USE_OWN_ADB);
  return fail("zorvane: '" + request + "' is not allowed on a shared device");
}

RequestDecision forward(const std::string& sent, AnswerShape answer) { return {Verdict::forward, sent, answer}; }
// Every refusal the tests expect compares equal to this value-initialized decision.
const RequestDecision REFUSED{};
// The guard cannot decide until it learns the shared device's current transport id.
const RequestDecision NEEDS_ID{Verdict::need_transport_id, {}, AnswerShape::payload};

TEST(ScopeGuardDecision, HostRequestsFollowTheTable) {
  using A = AnswerShape;
  // A transport id not yet learnt. Requests that name S by serial still pass with it, as the
  // tport:serial case shows.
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
  // Id rules traced from the cases: with N known, an id of 7 is pinned to S, while 8, 70 and 07
  // are refused. With the id unknown, any well-formed id asks for it, up to 18446744073709551615,
  // the largest uint64. A 21-digit id, a leading zero, an empty id, a sign or a trailing letter is
  // refused at once, and so is kill whatever the id.
  for (const auto& c : cases)
    EXPECT_EQ(decide_host_request(c.request, S, c.id), c.expected) << "'" << c.request << "'";
}

// The allow table is built from the serial passed in: with emulator-5554 shared, S itself and the
// prefix emulator-555 are refused.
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

// After a transport, these services go to the device unchanged and are answered as a plain
// service. reverse: and tcpip: are refused on a connection that is not marked.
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

// The second argument marks the connection. Unmarked, every request here is refused. Marked, the
// four known reverse forms each get their own answer shape, and anything else under reverse:, or
// tcpip:, is still refused.
TEST(ScopeGuardDecision, ReversesOnlyFromAnEndpoint) {
  using A = AnswerShape;
  const struct {
    std::string request;
    std::optional<AnswerShape> marked;  // nothing: refused even when marked
  } cases[] = {
      {"reverse:forward:tcp:6100;tcp:7100", A::reverse_forward},
      {"reverse:forward:norebind:tcp:6100;tcp:7100", A::reverse_forward},
      {"reverse:list-forward", A::reverse_list},
      {"reverse:killforward:tcp:6100", A::reverse_kill},
      {"reverse:killforward-all", A::reverse_kill_all},
      // The server aborts on a reverse service it does not know.
      {"reverse:", std::nullopt},
      {"reverse:list-forward:x", std::nullopt},
      {"reverse:killforward-all:", std::nullopt},
      {"reverse:kill", std::nullopt},
      {"tcpip:5555", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_device_service(c.request, false), REFUSED) << "'" << c.request << "' unmarked";
    const RequestDecision expected = c.marked ? forward(c.request, *c.marked) : REFUSED;
    EXPECT_EQ(decide_device_service(c.request, true), expected) << "'" << c.request << "' marked";
  }
  // Everything else is as for any connection.
  EXPECT_EQ(decide_device_service("shell:ls", true), forward("shell:ls", A::service));
}

// LINE_LONGER's serial is S with one more digit and LINE_OTHER's differs only at the end. They
// test that a line is matched on the whole serial and not on a prefix.
const std::string LINE_S = S + "        device product:fake model:FakeDevice_1 device:fake transport_id:7\n";
const std::string LINE_OTHER =
    "127.0.0.1:40003        device product:fake model:FakeDevice_2 device:fake transport_id:8\n";
const std::string LINE_LONGER =
    "127.0.0.1:400011       device product:fake model:FakeDevice_3 device:fake transport_id:9\n";

// keep_device_lines keeps a line only when it starts with exactly S, followed by a space, a tab, a
// line end or the end of the text. Kept lines stay byte for byte, CR included, and a serial later
// on the line does not count.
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

// One step of a conversation through the guard and what it must give.
struct Step {
  // id_known and id_unavailable stand for the caller learning, or failing to learn, the shared
  // device's transport id.
  enum Kind { from_client, from_server, id_known, id_unavailable };
  Step(Kind kind, std::string bytes) : kind(kind), bytes(std::move(bytes)) {}
  Kind kind;
  std::string bytes;  // from_client, from_server: what arrives
  std::string want_server;
  std::string want_client;
  // The requests the guard reports as refused during this step, in order.
  std::vector<std::string> want_refused;
  bool want_close = false;
  // Whether this step's output asks the caller to learn the transport id.
  bool want_need_id = false;

  Step to_server(std::string bytes) && { want_server = std::move(bytes); return std::move(*this); }
  Step to_client(std::string bytes) && { want_client = std::move(bytes); return std::move(*this); }
  Step refuses(std::string request) && { want_refused.push_back(std::move(request)); return std::move(*this); }
  Step closes() && { want_close = true; return std::move(*this); }
  Step needs_id() && { want_need_id = true; return std::move(*this); }
};

Step client(std::string bytes) { return {Step::from_client, std::move(bytes)}; }
Step server(std::string bytes) { return {Step::from_server, std::move(bytes)}; }
Step id_known() { return {Step::id_known, ""}; }
Step id_unavailable() { return {Step::id_unavailable, ""}; }

// Adds up outputs from byte-by-byte feeding. Bytes are concatenated, refused lists appended and
// flags ORed, so the total can be compared with what one whole read gives.
GuardOutput& operator+=(GuardOutput& total, const GuardOutput& part) {
  total.to_server += part.to_server;
  total.to_client += part.to_client;
  total.refused.insert(total.refused.end(), part.refused.begin(), part.refused.end());
  total.close = total.close || part.close;
  total.need_transport_id = total.need_transport_id || part.need_transport_id;
  return total;
}

// Runs one step, its bytes all at once or one at a time. A step that settles
// the transport id goes on with from_client(""), as the caller does.
GuardOutput run(ScopeGuard& guard, const Step& step, bool byte_by_byte) {
  GuardOutput total;
  switch (step.kind) {
    // After the id is set, the guard only acts on requests it was holding when fed again, so an
    // empty from_client follows.
    case Step::id_known:
      guard.set_transport_id(N);
      return guard.from_client("");
    case Step::id_unavailable:
      guard.transport_id_unavailable();
      return guard.from_client("");
    case Step::from_client:
    case Step::from_server:
      break;
  }
  const auto feed = [&](std::string_view bytes) {
    return step.kind == Step::from_client ? guard.from_client(bytes) : guard.from_server(bytes);
  };
  // An empty step is still fed once in byte-by-byte mode, so client("") calls the guard.
  if (!byte_by_byte || step.bytes.empty()) return feed(step.bytes);
  for (std::size_t i = 0; i < step.bytes.size(); ++i) total += feed(std::string_view(step.bytes).substr(i, 1));
  return total;
}

const std::string TRANSPORT = framed("host:transport:" + S);
const std::string TPORT = framed("host:tport:serial:" + S);
const std::string VERSION = framed("host:version");
// OKAY followed by a framed four-byte payload, the shape of a version answer.
const std::string VERSION_ANSWER = "OKAY00040029";

TEST(ScopeGuard, Conversations) {
  // long_reverse is 25 + (0xFFFF − 25) = 0xFFFF bytes, the longest length four hex digits can
  // frame. long_host is 5 + 1100 = 1105 = 0x451 bytes, over the 1024-byte limit on host requests,
  // which is why "0451" is reported. long_shell, at 2006 bytes, shows that device services have no
  // such limit.
  const std::string long_reverse = "reverse:forward:tcp:6100;" + std::string(0xFFFF - 25, 'a');
  const std::string long_shell = "shell:" + std::string(2000, 'x');
  const std::string long_host = "host:" + std::string(1100, 'x');
  const struct {
    const char* name;
    std::vector<Step> steps;
    // Whether, after the last step, the guard has switched to passing bytes unchanged both ways.
    bool raw;
  } cases[] = {
      {"an allowed request and its payload pass as they are",
       {client(VERSION).to_server(VERSION), server(VERSION_ANSWER).to_client(VERSION_ANSWER)},
       false},
      {"a query without a serial is pinned to the shared device",
       {client(framed("host:features")).to_server(framed(PINNED + "features")),
        server("OKAY" + framed("shell_v2,cmd")).to_client("OKAY" + framed("shell_v2,cmd"))},
       false},
      {"devices-l keeps the shared device and re-frames in lower case",
       {client(framed("host:devices-l")).to_server(framed("host:devices-l")),
        server("OKAY" + framed_upper(LINE_OTHER + LINE_S + LINE_LONGER)).to_client("OKAY" + framed(LINE_S))},
       false},
      {"devices with only other devices",
       {client(framed("host:devices")).to_server(framed("host:devices")),
        server("OKAY" + framed("emulator-5554\tdevice\n")).to_client("OKAY0000")},
       false},
      {"track-devices-l filters every block, framing intact; the client may send nothing more",
       {client(framed("host:track-devices-l")).to_server(framed("host:track-devices-l")),
        server("OKAY" + framed(LINE_S + LINE_OTHER) + framed(LINE_OTHER)).to_client("OKAY" + framed(LINE_S) + "0000"),
        server("0000" + framed(LINE_LONGER + LINE_S).substr(0, 10)).to_client("0000"),
        server(framed(LINE_LONGER + LINE_S).substr(10)).to_client(framed(LINE_S)),
        client("0001x").closes()},
       false},
      {"a device list that is not framed closes",
       {client(framed("host:track-devices")).to_server(framed("host:track-devices")),
        server("OKAY" + framed(LINE_S) + "oops").to_client("OKAY" + framed(LINE_S)).closes()},
       false},
      {"a service behind a transport in one read waits for the transport's OKAY, then raw both ways",
       {client(TRANSPORT + framed("shell:echo hi") + "0009host:kill").to_server(TRANSPORT),
        client(framed("host:kill")),
        server("OKAY").to_client("OKAY").to_server(framed("shell:echo hi") + "0009host:kill" + framed("host:kill")),
        server("OKAYhi\nFAIL").to_client("OKAYhi\nFAIL"),
        server(std::string("\0\xff", 2)).to_client(std::string("\0\xff", 2))},
       true},
      {"tport answers with the id; then sync opens",
       {client(TPORT).to_server(TPORT),
        server("OKAY" + ID_BYTES).to_client("OKAY" + ID_BYTES),
        client(framed("sync:")).to_server(framed("sync:")),
        server("OKAYDATA").to_client("OKAYDATA")},
       true},
      {"transports without a serial select the shared device",
       {client(framed("host:tport:usb") + framed("shell,v2,raw:ls")).to_server(TPORT),
        server("OKAY" + ID_BYTES).to_client("OKAY" + ID_BYTES).to_server(framed("shell,v2,raw:ls")),
        server("OKAY").to_client("OKAY")},
       true},
      {"a long device service is fine",
       {client(TRANSPORT + framed(long_shell)).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed(long_shell))},
       false},
      {"the first request refused: FAIL at once",
       {client(framed("host:kill"))
            .to_client("FAIL0036zorvane: 'host:kill' is not allowed on a shared device")
            .refuses("host:kill")
            .closes()},
       false},
      {"a device service with no transport",
       {client(framed("shell:ls")).to_client(refusal("shell:ls")).refuses("shell:ls").closes()},
       false},
      {"a forward pipelined after tport: FAIL after the tport answer",
       {client(TPORT + framed("host:forward:tcp:6100;tcp:7100")).to_server(TPORT),
        server("OKAY" + ID_BYTES)
            .to_client("OKAY" + ID_BYTES + refusal("host:forward:tcp:6100;tcp:7100"))
            .refuses("host:forward:tcp:6100;tcp:7100")
            .closes()},
       false},
      {"reverse after a transport: the OKAY first, then our FAIL; nothing after it is read",
       {client(TRANSPORT + framed("reverse:forward:tcp:6100;tcp:7100") + framed("shell:ls")).to_server(TRANSPORT),
        client(framed("shell:ls")),
        server("OKAY")
            .to_client("OKAY" + refusal("reverse:forward:tcp:6100;tcp:7100"))
            .refuses("reverse:forward:tcp:6100;tcp:7100")
            .closes()},
       false},
      {"tcpip after a transport, its answer cut in two",
       {client(TRANSPORT + framed("tcpip:5555")).to_server(TRANSPORT),
        server("OK"),
        server("AY").to_client("OKAY" + refusal("tcpip:5555")).refuses("tcpip:5555").closes()},
       false},
      {"a host request after a transport is still a host request",
       {client(TRANSPORT + framed("host-usb:kill")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY" + refusal("host-usb:kill")).refuses("host-usb:kill").closes()},
       false},
      {"allowed host requests after a transport pass",
       {client(TRANSPORT + framed("host:features") + TRANSPORT + framed("shell:")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed(PINNED + "features") + TRANSPORT),
        server("OKAY" + framed("cmd") + "OKAY").to_client("OKAY" + framed("cmd") + "OKAY").to_server(framed("shell:")),
        server("OKAY").to_client("OKAY")},
       true},
      {"a refusal waits for every answer owed before it",
       {client(VERSION + framed(PINNED + "get-state") + framed(PINNED + "kill") + VERSION)
            .to_server(VERSION + framed(PINNED + "get-state"))
            .refuses(PINNED + "kill"),
        server(VERSION_ANSWER).to_client(VERSION_ANSWER),
        server("OKAY" + framed("device")).to_client("OKAY" + framed("device") + refusal(PINNED + "kill")).closes()},
       false},
      {"a refused request longer than a message quotes",
       {client(TRANSPORT + framed(long_reverse)).to_server(TRANSPORT),
        server("OKAY")
            .to_client("OKAY" + fail(USE_OWN_ADB))
            .refuses(long_reverse)
            .closes()},
       false},
      {"wait-for: two OKAYs, the wait pinned to any transport; then nothing more is owed",
       {client(framed("host-usb:wait-for-usb-device")).to_server(framed(PINNED + "wait-for-any-device")),
        server("OKAY").to_client("OKAY"),
        server("OKAY").to_client("OKAY"),
        server("x").closes()},
       false},
      {"wait-for ending in FAIL",
       {client(framed("host:wait-for-local-recovery")).to_server(framed(PINNED + "wait-for-any-recovery")),
        server("OKAY" + fail("device offline")).to_client("OKAY" + fail("device offline")).closes()},
       false},
      {"the server's FAIL is passed on and ends it",
       {client(TRANSPORT + framed("shell:ls")).to_server(TRANSPORT),
        server(fail("device '" + S + "' not found")).to_client(fail("device '" + S + "' not found")).closes(),
        client(framed("shell:ls")).closes()},
       false},
      {"a device service the device refuses",
       {client(TRANSPORT + framed("exec:cat")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("exec:cat")),
        server(fail("closed")).to_client(fail("closed")).closes()},
       false},
      {"server bytes with no request", {server("OKAY").closes()}, false},
      {"an answer of the wrong shape",
       {client(VERSION).to_server(VERSION), server("OKAYzz04").closes()},
       false},
      {"a status that is neither OKAY nor FAIL",
       {client(TRANSPORT).to_server(TRANSPORT), server("OKAX").closes()},
       false},
      {"the transport id learnt when a request needs it",
       {client(VERSION + framed("host:tport:id:7") + framed("shell:ls")).to_server(VERSION).needs_id(),
        client("").needs_id(),
        id_known().to_server(TPORT),
        server(VERSION_ANSWER + "OKAY" + ID_BYTES)
            .to_client(VERSION_ANSWER + "OKAY" + ID_BYTES)
            .to_server(framed("shell:ls")),
        server("OKAY").to_client("OKAY")},
       true},
      {"a request held behind a transport may still need the transport id",
       {client(TRANSPORT + framed("host-transport-id:7:features")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").needs_id(),
        id_known().to_server(framed(PINNED + "features")),
        server("OKAY" + framed("x")).to_client("OKAY" + framed("x"))},
       false},
      {"the transport id known before: -t requests pass at once",
       {id_known(),
        client(framed("host-transport-id:7:features") + framed("host:transport-id:7"))
            .to_server(framed(PINNED + "features") + TRANSPORT)},
       false},
      {"another device's transport id",
       {client(framed("host:transport-id:8")).needs_id(),
        id_known().to_client(refusal("host:transport-id:8")).refuses("host:transport-id:8").closes()},
       false},
      {"a transport id that cannot be learnt",
       {client(framed("host-transport-id:7:get-state")).needs_id(),
        id_unavailable()
            .to_client(refusal("host-transport-id:7:get-state"))
            .refuses("host-transport-id:7:get-state")
            .closes()},
       false},
      {"kill after a transport id prefix is refused without asking",
       {client(framed("host-transport-id:7:kill"))
            .to_client(refusal("host-transport-id:7:kill"))
            .refuses("host-transport-id:7:kill")
            .closes()},
       false},
      {"a length that is not hex",
       {client("zz0chost:version").to_client(fail("zorvane: malformed request")).refuses("zz0c").closes()},
       false},
      {"a length of zero",
       {client("0000").to_client(fail("zorvane: malformed request")).refuses("0000").closes()},
       false},
      {"a host request over the limit is refused before it is read",
       {client("0401host:").to_client(fail("zorvane: request longer than 1024 bytes")).refuses("0401").closes()},
       false},
      {"a long host request after a transport",
       {client(TRANSPORT + framed(long_host)).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY" + fail("zorvane: request longer than 1024 bytes")).refuses("0451").closes()},
       false},
      {"malformed after a request waits for its answer",
       {client(VERSION + "hello").to_server(VERSION).refuses("hell"),
        server(VERSION_ANSWER).to_client(VERSION_ANSWER + fail("zorvane: malformed request")).closes()},
       false},
  };
  // Each case runs twice on a fresh guard, once with whole reads and once one byte per call. Each
  // step must give the same totals both ways, so the guard must hold partial lengths, frames and
  // statuses until they are complete. For example, "OK" alone gives nothing and "AY" then yields
  // the whole OKAY.
  for (const auto& c : cases) {
    for (const bool byte_by_byte : {false, true}) {
      // A fresh guard per run, because the guard keeps state between calls (pending answers, raw
      // mode, closed).
      ScopeGuard guard(S);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const GuardOutput got = run(guard, step, byte_by_byte);
        const std::string where =
            std::string(c.name) + ", step " + std::to_string(i) + (byte_by_byte ? ", byte by byte" : "");
        EXPECT_EQ(got.to_server, step.want_server) << where;
        EXPECT_EQ(got.to_client, step.want_client) << where;
        EXPECT_EQ(got.refused, step.want_refused) << where;
        EXPECT_EQ(got.close, step.want_close) << where;
        EXPECT_EQ(got.need_transport_id, step.want_need_id) << where;
      }
      // raw is checked once, after the last step, since some cases only switch to raw when the
      // final answer arrives.
      EXPECT_EQ(guard.raw(), c.raw) << c.name << (byte_by_byte ? ", byte by byte" : "");
    }
  }
}

// Once closed, the guard passes nothing on, whichever side speaks.
TEST(ScopeGuard, NothingPassesAfterClose) {
  // host:kill is refused as the first request, which closes the guard.
  ScopeGuard guard(S);
  ASSERT_TRUE(guard.from_client(framed("host:kill")).close);
  // Calls from either side after the close still report close, so a caller that missed the first
  // close still ends the connection.
  for (const GuardOutput& after : {guard.from_client(VERSION), guard.from_server(VERSION_ANSWER)}) {
    EXPECT_TRUE(after.to_server.empty());
    EXPECT_TRUE(after.to_client.empty());
    EXPECT_TRUE(after.close);
  }
}


// Reverses through marked connections, several users sharing one book as
// the carries of one device do. Each conversation is one carried connection.
const std::string A_ID(32, 'a');
const std::string B_ID(32, 'b');
// Listener names the book r1 gives to device-side rules: A's first rule gets r1-1 and B's first
// gets r1-2.
const std::string LISTENER_1 = "localabstract:zorvane-reverse-r1-1";
const std::string LISTENER_2 = "localabstract:zorvane-reverse-r1-2";

// One carried connection. An empty client id means the guard gets no book, and ends lists the
// rules the guard reports through end_reverses before it answers.
struct ReverseCase {
  const char* name;
  std::string client;  // empty: not marked
  std::vector<Step> steps;
  std::vector<std::string> ends = {};  // the rules the carry must end first
};

// The cases run in order on one shared book, so each sees what earlier ones left. A's tcp:8081
// from the second case is why B is refused in the third. The listings show the device's rows
// reduced to the caller's own rules and turned back into what that caller wrote: A's tcp:9000 and
// B's localabstract:metro. B's rule from tcp:0 takes the device's answer, 40001, as its port. A
// first forward is sent with norebind toward a book listener; an owner's rebind goes without
// norebind to the same listener. In the tcp:0 case, the second OKAY is held until the framed port
// is complete.
TEST(ScopeGuard, ReversesThroughMarkedConnections) {
  const auto book = std::make_shared<ReverseBook>("r1");
  const std::string label = S;
  const ReverseCase cases[] = {
      {"not marked: refused with the hint, nothing reaches the server",
       "",
       {client(TRANSPORT + framed("reverse:forward:tcp:8081;tcp:8081")).to_server(TRANSPORT),
        server("OKAY")
            .to_client("OKAY" + fail(USE_OWN_ADB))
            .refuses("reverse:forward:tcp:8081;tcp:8081")
            .closes()}},
      {"A's forward goes to the server toward our listener, never as written",
       A_ID,
       {client(TRANSPORT + framed("reverse:forward:tcp:8081;tcp:8081")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("reverse:forward:norebind:tcp:8081;" + LISTENER_1)),
        server("OKAYOKAY").to_client("OKAYOKAY").closes()}},
      {"B may not take A's device port, with or without norebind",
       B_ID,
       {client(TRANSPORT + framed("reverse:forward:tcp:8081;tcp:22")).to_server(TRANSPORT),
        server("OKAY")
            .to_client("OKAY" + fail("zorvane: 'tcp:8081' is held by another user's reverse"))
            .refuses("reverse:forward:tcp:8081;tcp:22")
            .closes()}},
      {"nor kill it",
       B_ID,
       {client(TRANSPORT + framed("reverse:killforward:tcp:8081")).to_server(TRANSPORT),
        server("OKAY")
            .to_client("OKAY" + fail("zorvane: no reverse of yours on 'tcp:8081'"))
            .refuses("reverse:killforward:tcp:8081")
            .closes()}},
      {"the owner's own port: asked with norebind, the device's refusal passed on",
       B_ID,
       {client(TRANSPORT + framed("reverse:forward:tcp:5000;tcp:5000")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("reverse:forward:norebind:tcp:5000;" + LISTENER_2)),
        server("OKAY" + fail("cannot rebind existing socket"))
            .to_client("OKAY" + fail("cannot rebind existing socket"))
            .closes()}},
      {"A rebinds its own rule, toward the same listener",
       A_ID,
       {client(TRANSPORT + framed("reverse:forward:tcp:8081;tcp:9000")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("reverse:forward:tcp:8081;" + LISTENER_1)),
        server("OKAYOKAY").to_client("OKAYOKAY").closes()}},
      {"tcp:0: the device's port is passed on and becomes the rule's",
       B_ID,
       {client(TRANSPORT + framed("reverse:forward:tcp:0;localabstract:metro")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(
            framed("reverse:forward:norebind:tcp:0;localabstract:zorvane-reverse-r1-4")),
        server("OKAYOKAY0005").to_client("OKAY"),
        server("40001").to_client("OKAY0005" "40001").closes()}},
      {"A's listing: its own rules, as it wrote them",
       A_ID,
       {client(TRANSPORT + framed("reverse:list-forward")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("reverse:list-forward")),
        server("OKAY" + framed(label + " tcp:5000 tcp:5000\n" + label + " tcp:8081 " + LISTENER_1 + "\n" + label +
                               " tcp:40001 localabstract:zorvane-reverse-r1-4\n"))
            .to_client("OKAY" + framed(label + " tcp:8081 tcp:9000\n"))
            .closes()}},
      {"B's listing",
       B_ID,
       {client(TRANSPORT + framed("reverse:list-forward")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("reverse:list-forward")),
        server("OKAY" + framed(label + " tcp:8081 " + LISTENER_1 + "\n" + label +
                               " tcp:40001 localabstract:zorvane-reverse-r1-4\n"))
            .to_client("OKAY" + framed(label + " tcp:40001 localabstract:metro\n"))
            .closes()}},
      {"a device side the book does not take",
       A_ID,
       {client(TRANSPORT + framed("reverse:forward:localfilesystem:/x;tcp:1")).to_server(TRANSPORT),
        server("OKAY")
            .to_client("OKAY" + fail("zorvane: a shared device takes reverses on tcp:PORT or localabstract:NAME"))
            .refuses("reverse:forward:localfilesystem:/x;tcp:1")
            .closes()}},
      {"B's remove-all: its rules end first, then the device's answer as the device gives it",
       B_ID,
       {client(TRANSPORT + framed("reverse:killforward-all")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAYOKAYOKAY").closes()},
       {"tcp:40001"}},
      {"A kills its own",
       A_ID,
       {client(TRANSPORT + framed("reverse:killforward:tcp:8081")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAY").to_server(framed("reverse:killforward:tcp:8081")),
        server("OKAYOKAY").to_client("OKAYOKAY").closes()}},
      {"A's remove-all with nothing left: answered at once",
       A_ID,
       {client(TRANSPORT + framed("reverse:killforward-all")).to_server(TRANSPORT),
        server("OKAY").to_client("OKAYOKAYOKAY").closes()}},
  };
  for (const auto& c : cases) {
    // Only a marked connection gets the book; unmarked, the guard has nothing to record reverses
    // in.
    ScopeGuard guard(S, ReverseAccess{c.client, c.client.empty() ? nullptr : book});
    std::vector<std::string> ends;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const GuardOutput got = run(guard, step, false);
      // end_reverses is gathered across steps, because B's killforward-all reports its rule in the
      // step where the OKAY arrives.
      ends.insert(ends.end(), got.end_reverses.begin(), got.end_reverses.end());
      const std::string where = std::string(c.name) + ", step " + std::to_string(i);
      EXPECT_EQ(got.to_server, step.want_server) << where;
      EXPECT_EQ(got.to_client, step.want_client) << where;
      EXPECT_EQ(got.refused, step.want_refused) << where;
      EXPECT_EQ(got.close, step.want_close) << where;
    }
    EXPECT_EQ(ends, c.ends) << c.name;
  }
  // After A's killforward and B's killforward-all, no rule is left in the book.
  EXPECT_TRUE(book->rules().empty());
}

TEST(ReverseBook, ListenersAndSides) {
  const struct {
    std::string side;
    bool device_side;
  } sides[] = {
      {"tcp:8081", true},          {"tcp:0", true},        {"tcp:65535", true},   {"localabstract:metro", true},
      {"tcp:65536", false},        {"tcp:", false},        {"tcp:-1", false},     {"tcp:80 ", false},
      {"localabstract:", false},   {"localabstract:a;b", false}, {"localabstract:a b", false},
      {"localreserved:x", false},  {"jdwp:1", false},      {"", false},
  };
  // Device sides the book takes: tcp: with a port from 0 to 65535, or localabstract: with a
  // non-empty name with no ';' or space. Trailing spaces, other socket kinds and an empty side are
  // refused.
  for (const auto& c : sides) EXPECT_EQ(is_device_side(c.side), c.device_side) << "'" << c.side << "'";
  // is_ours recognizes the book's listener pattern with any book id. "zorvane-reversed" lacks the
  // dash after "reverse".
  EXPECT_TRUE(is_ours("localabstract:zorvane-reverse-old-4"));
  EXPECT_FALSE(is_ours("tcp:8081"));
  EXPECT_FALSE(is_ours("localabstract:zorvane-reversed"));

  // A host side with ';' would break the request into more sides, a space would break a listing
  // line into more fields, and an empty side is refused too.
  ReverseBook book("r2");
  // A host side that would break the request or a listing line apart.
  EXPECT_FALSE(book.plan_forward(A_ID, "tcp:1", "tcp:2;tcp:3", false));
  EXPECT_FALSE(book.plan_forward(A_ID, "tcp:1", "tcp:2 x", false));
  EXPECT_FALSE(book.plan_forward(A_ID, "tcp:1", "", false));
  // A pending rule holds its port too: two users asking at once never share it.
  const auto first = book.plan_forward(A_ID, "tcp:1", "tcp:2", false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(book.plan_forward(B_ID, "tcp:1", "tcp:2", false));
  // While A's rule is pending, its listener r2-1 is already in the book.
  ASSERT_NE(book.by_listener("zorvane-reverse-r2-1"), nullptr);
  // Calling forward_done with false drops the pending rule and its listener, so the port is free
  // for B.
  book.forward_done(first->id, false);
  EXPECT_EQ(book.by_listener("zorvane-reverse-r2-1"), nullptr);
  EXPECT_TRUE(book.plan_forward(B_ID, "tcp:1", "tcp:2", false));
  // forget_client removes every rule of that client, leaving the book empty.
  book.forget_client(B_ID);
  EXPECT_TRUE(book.rules().empty());
}

}  // namespace
}  // namespace zorvane
