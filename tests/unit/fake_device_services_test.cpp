// The fake device's shell, sync and reverse services without a socket. The
// real adb client and server are the oracle for the device as a whole (see
// the integration tests); these cover what a real adb rarely sends: quoting
// the client passes through untouched, requests split at every byte, and
// reverse requests no adb client would write.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_device/reverse_rules.hpp"
#include "fake_device/service.hpp"
#include "fake_device/shell_command.hpp"

namespace zorvane::fake_device {
namespace {

// Runs of blanks separate words, single quotes keep everything literal including a double quote,
// adjacent quoted and bare pieces join into one word, and an empty quote pair still yields an
// empty word.
TEST(FakeDeviceShell, SplitsCommandLinesLikeAShell) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"echo hello world", {"echo", "hello", "world"}},
      {"  echo \t a   b  ", {"echo", "a", "b"}},
      {"", {}},
      {"echo 'a  b' c", {"echo", "a  b", "c"}},
      {"echo 'it''s'", {"echo", "its"}},
      {"echo '' x", {"echo", "", "x"}},
      {"echo \"a \\\"b\\\" \\n $\"", {"echo", "a \"b\" \\n $"}},
      {"echo \"\"", {"echo", ""}},
      {"echo a\\ b \\'c", {"echo", "a b", "'c"}},
      {"echo pre'mid dle'post", {"echo", "premid dlepost"}},
      {"echo 'double \" inside single'", {"echo", "double \" inside single"}},
      {"echo trailing\\", {"echo", "trailing\\"}},
  };
  // Inside double quotes a backslash escapes only the quote, leaving \n and $ as written; outside
  // quotes it escapes the next character; a backslash at the very end is kept as itself.
  for (const auto& c : cases) {
    std::string error;
    const auto words = split_command_line(c.line, error);
    ASSERT_TRUE(words) << c.line << ": " << error;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // An escaped double quote does not close the string, so "a\" stays open and fails like the other
  // two.
  for (const char* open : {"echo 'abc", "echo \"abc", "echo \"a\\\""}) {
    std::string error;
    EXPECT_FALSE(split_command_line(open, error)) << open;
    EXPECT_NE(error.find("unterminated"), std::string::npos) << open;
  }
}

// The context's callback captures this, so a copied or moved Device would still record pushes into
// the original's stored list; each Device must stay where it was made.
struct Device {
  DeviceFiles files;
  std::map<std::string, std::string> properties = {{"ro.product.model", "Model_X"}, {"ro.product.name", "fake"}};
  // Collects each path and byte size the context reports as written, so tests can see what a push
  // left on the device.
  std::vector<std::pair<std::string, std::uint64_t>> stored;
  DeviceContext context{files, properties,
                        [this](const std::string& path, std::uint64_t size) { stored.emplace_back(path, size); }};
};

// Pulls output in chunks of at most max bytes until a call yields nothing, and checks that each
// chunk keeps to the limit the caller gave.
std::string drain(Service& service, std::size_t max = 4096) {
  std::string all;
  for (;;) {
    std::string chunk;
    service.output(chunk, max);
    EXPECT_LE(chunk.size(), max);
    if (chunk.empty()) return all;
    all += chunk;
  }
}

std::string run(const std::string& line, Device& device) {
  // The command goes in as a shell service name ending in a NUL byte. Every one-shot command must
  // report finished once its output is drained.
  auto service = open_service("shell:" + line + std::string(1, '\0'), device.context);
  EXPECT_TRUE(service);
  const std::string output = drain(*service);
  EXPECT_TRUE(service->finished()) << line;
  return output;
}

TEST(FakeDeviceShell, AnswersCommandsAsADeviceShellWould) {
  Device device;
  std::string error;
  // The file is stored with mode 0644 so that the cat cases have something to read.
  ASSERT_TRUE(device.files.store("/data/local/tmp/f.txt", "content\n", 0644, 0, error));
  const struct {
    const char* line;
    std::string output;
  } cases[] = {
      {"echo hello  world", "hello world\n"},
      {"echo -n no newline", "no newline"},
      {"echo", "\n"},
      {"getprop ro.product.model", "Model_X\n"},
      {"getprop no.such.prop", "\n"},
      {"getprop no.such.prop fallback", "fallback\n"},
      {"getprop", "[ro.product.model]: [Model_X]\n[ro.product.name]: [fake]\n"},
      {"cat /data/local/tmp/f.txt", "content\n"},
      {"cat //data/local/tmp//f.txt /nope", "content\ncat: /nope: No such file or directory\n"},
      {"cat /data", "cat: /data: Is a directory\n"},
      {"cat /fake/bytes/0", ""},
      {"frobnicate --now", "/system/bin/sh: frobnicate: inaccessible or not found\n"},
      {"echo 'open", "/system/bin/sh: syntax error: unterminated quoted string\n"},
      {"  ", ""},
  };
  // Repeated slashes are folded, so //data/local/tmp//f.txt finds the file, and an error for one
  // cat argument doesn't stop the others. getprop with no name lists every property in key order,
  // and an unclosed quote answers with a syntax error instead of running.
  for (const auto& c : cases) EXPECT_EQ(run(c.line, device), c.output) << c.line;
}

TEST(FakeDeviceShell, InteractiveShellRunsEachLineUntilExit) {
  Device device;
  auto shell = open_service("shell:", device.context);
  ASSERT_TRUE(shell);
  // The input mixes CRLF and LF endings and ends in the partial line "get". That fragment is kept
  // and completed by the next input into "getprop ro.product.model".
  shell->input("echo one\r\necho two\nget");
  EXPECT_TRUE(shell->holding_input());  // "echo two" waits for "one" to go out
  EXPECT_EQ(drain(*shell), "one\ntwo\n");
  EXPECT_FALSE(shell->holding_input());
  EXPECT_FALSE(shell->finished());
  // exit ends the session, so the line after it never runs and the drained output holds only the
  // property.
  shell->input("prop ro.product.model\nexit\necho never\n");
  EXPECT_EQ(drain(*shell), "Model_X\n");
  EXPECT_TRUE(shell->finished());
}

// Appends the 32-bit value low byte first, which is the byte order of every length and word in the
// sync requests below.
void put_word(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Builds a sync request from the four-letter id, the payload length as a word, and then the
// payload; STAT of "/x" gives "STAT", bytes 2 0 0 0, "/x".
std::string request(const std::string& id, const std::string& argument) {
  std::string out = id;
  put_word(out, static_cast<std::uint32_t>(argument.size()));
  return out + argument;
}

// Builds a request whose word carries a value rather than a length: DONE carries the file time and
// QUIT carries zero.
std::string word_request(const std::string& id, std::uint32_t value) {
  std::string out = id;
  put_word(out, value);
  return out;
}

TEST(FakeDeviceSync, PushStatAndPullSurviveRequestsSplitAtEveryByte) {
  Device device;
  auto sync = open_service("sync:", device.context);
  ASSERT_TRUE(sync);
  // 150000 bytes make DATA chunks of 65536, 65536 and 18928 bytes, so both full chunks and a short
  // last one are covered.
  std::string content(150'000, '\0');
  generated_bytes(7, content.data(), content.size());

  // After the comma SEND gives the mode in decimal; 33188 is 0100644 in octal, the mode the later
  // STAT reports.
  std::string host = request("SEND", "/data/local/tmp/new/f.bin,33188");
  for (std::size_t at = 0; at < content.size(); at += 65536) {
    const std::string chunk = content.substr(at, 65536);
    host += request("DATA", chunk);
  }
  host += word_request("DONE", 1234567);
  host += request("STAT", "/data/local/tmp/new/f.bin");
  // This directory was never made by name; the push created it, so its STAT reports a directory.
  host += request("STAT", "/data/local/tmp/new");
  host += request("STAT", "/missing");
  host += request("RECV", "/data/local/tmp/new/f.bin");
  host += word_request("QUIT", 0);

  std::string replies;
  // Feeding one byte at a time, draining after each with a 1000-byte cap, forces the service to
  // carry every partial header and payload across calls.
  for (const char byte : host) {
    sync->input(std::string_view(&byte, 1));
    replies += drain(*sync, 1000);
  }
  EXPECT_TRUE(sync->finished());
  // The store callback fires once for the whole file, not once per DATA chunk.
  ASSERT_EQ(device.stored.size(), 1u);
  EXPECT_EQ(device.stored[0], (std::pair<std::string, std::uint64_t>{"/data/local/tmp/new/f.bin", content.size()}));

  // Replies follow request order: OKAY for DONE, three STATs of mode, size and time words, the
  // pulled file as DATA chunks cut at 65536 like the push, then DONE; QUIT adds nothing.
  std::string expected = word_request("OKAY", 0);
  expected += "STAT";
  put_word(expected, 0100644);
  put_word(expected, static_cast<std::uint32_t>(content.size()));
  // The file's time is the 1234567 sent with DONE.
  put_word(expected, 1234567);
  expected += "STAT";
  put_word(expected, 040755);
  put_word(expected, 4096);
  put_word(expected, 1577836800);
  // A missing path answers STAT with all three words zero, not with FAIL.
  expected += "STAT" + std::string(12, '\0');
  for (std::size_t at = 0; at < content.size(); at += 65536) expected += request("DATA", content.substr(at, 65536));
  expected += word_request("DONE", 0);
  EXPECT_EQ(replies.size(), expected.size());
  // EXPECT_TRUE is used here so that a mismatch doesn't print hundreds of kilobytes of bytes.
  EXPECT_TRUE(replies == expected) << "replies differ from the expected bytes";
}

TEST(FakeDeviceSync, FailsAndEndsOnRequestsItCannotServe) {
  const struct {
    const char* name;
    std::string host;
    std::string reply_starts;
  } cases[] = {
      {"pull of a missing file", request("RECV", "/missing"), "FAIL"},
      {"push onto the generated files", request("SEND", "/fake/bytes/9,33188") + word_request("DONE", 0), "FAIL"},
      {"push without a mode", request("SEND", "/data/local/tmp/x"), "FAIL"},
      {"data chunk over 64 KiB", request("SEND", "/data/local/tmp/x,33188") + word_request("DATA", 65537), "FAIL"},
      {"stat version 2 was not offered", request("STA2", "/data"), "FAIL"},
      {"path over 1024 bytes", request("STAT", std::string(1025, 'a')), "FAIL"},
  };
  // Each case gets a fresh device so no state carries between cases; every refusal must answer
  // FAIL, end the service and leave nothing stored. The 64 KiB case sends only the length word
  // 65537 with no payload, so the length alone is refused.
  for (const auto& c : cases) {
    Device device;
    auto sync = open_service("sync:", device.context);
    sync->input(c.host);
    const std::string reply = drain(*sync);
    EXPECT_TRUE(reply.starts_with(c.reply_starts)) << c.name << ": " << reply;
    EXPECT_TRUE(sync->finished()) << c.name;
    EXPECT_TRUE(device.stored.empty()) << c.name;
  }
}

// A shell, exec or sync prefix ending in a colon opens a service, with or without a trailing NUL.
// sync without its colon, shell with options, other services and an empty name get nothing.
TEST(FakeDeviceServices, OnlyShellExecAndSyncAreOffered) {
  DeviceFiles files;
  const std::map<std::string, std::string> properties;
  // An empty store callback is enough here, as nothing is pushed.
  DeviceContext context{files, properties, {}};
  for (const std::string& name : {std::string("shell:"), std::string("shell:echo"), std::string("exec:cat /x"),
                                  std::string("sync:\0", 6)})
    EXPECT_TRUE(open_service(name, context)) << name;
  for (const char* name : {"shell,v2,raw:echo", "framebuffer:", "reboot:", "tcpip:5555", "sync", "jdwp:12", ""})
    EXPECT_FALSE(open_service(name, context)) << name;
}

// Listens nowhere: hands out ports as a kernel would (the asked one, or the
// next free one for tcp:0), refuses port 1, and writes down what the rules
// report.
struct FakeReverseHost final : ReverseHost {
  // Counts itself in the host's live total for as long as it exists, so tests can check that a
  // rule's listener is destroyed along with the rule.
  struct Listener final : ReverseListener {
    Listener(std::uint16_t p, int& l) : port_(p), live(l) { ++live; }
    ~Listener() override { --live; }
    std::uint16_t port() const override { return port_; }
    std::uint16_t port_;
    int& live;
  };

  std::unique_ptr<ReverseListener> listen(const DeviceSide& side, std::string& error) override {
    if (side.tcp && side.port == 1) {
      error = "Permission denied";
      return nullptr;
    }
    // A non-tcp side gets port 0, tcp:0 takes the next number from 40000 upward, and any other
    // port is returned as asked.
    const std::uint16_t port = !side.tcp ? 0 : side.port != 0 ? side.port : next_free++;
    return std::make_unique<Listener>(port, live);
  }
  void rule_set(const ReverseRule& rule, bool rebound) override {
    log.push_back((rebound ? "rebound " : "set ") + rule.device_side + " " + rule.host_side + " " +
                  std::to_string(rule.connection));
  }
  void rule_ended(const ReverseRule& rule, std::string_view why) override {
    EXPECT_FALSE(rule.listener) << "reported before its port closed";
    log.push_back("ended " + rule.device_side + " " + std::string(why));
  }
  void refused(std::uint64_t connection, std::string_view, std::string_view message) override {
    log.push_back("refused " + std::to_string(connection) + " " + std::string(message));
  }

  int live = 0;
  std::uint16_t next_free = 40000;
  std::vector<std::string> log;
};

// Offsets the connection number by 3 so labels differ from the raw numbers: connection 1 lists as
// host-4 and connection 2 as host-5.
std::string label_of(std::uint64_t connection) { return "host-" + std::to_string(connection + 3); }

TEST(FakeDeviceReverse, KeepsRulesAndAnswersAsADevice) {
  ReverseRules rules;
  FakeReverseHost host;
  // Replies carrying text have four hex digits of length. 001d is the 29 bytes of "cannot rebind
  // existing socket", 0005 precedes "40000", and 0058 is the 88 bytes of the list lines (26, 26
  // and 36 bytes).
  const struct {
    std::uint64_t connection;
    std::string request;
    std::string answer;
    std::vector<std::string> reported;
  } steps[] = {
      {1, std::string("reverse:forward:tcp:8081;tcp:9081\0", 35), "OKAY", {"set tcp:8081 tcp:9081 1"}},
      {1, "reverse:forward:norebind:tcp:8081;tcp:7", "FAIL001dcannot rebind existing socket",
       {"refused 1 cannot rebind existing socket"}},
      // Another host's request takes the rule over, host side as written.
      {2, "reverse:forward:tcp:8081;tcp:09081", "OKAY", {"rebound tcp:8081 tcp:09081 2"}},
      {1, "reverse:forward:tcp:0;tcp:9083", "OKAY000540000", {"set tcp:40000 tcp:9083 1"}},
      {1, "reverse:forward:norebind:localabstract:metro;tcp:8081", "OKAY", {"set localabstract:metro tcp:8081 1"}},
      {1, "reverse:list-forward",
       "0058host-5 tcp:8081 tcp:09081\nhost-4 tcp:40000 tcp:9083\nhost-4 localabstract:metro tcp:8081\n", {}},
      {1, "reverse:killforward:tcp:1", "FAIL001alistener 'tcp:1' not found",
       {"refused 1 listener 'tcp:1' not found"}},
      // The device side is named as the list shows it, not as it was asked.
      {1, "reverse:killforward:tcp:0", "FAIL001alistener 'tcp:0' not found",
       {"refused 1 listener 'tcp:0' not found"}},
      {2, "reverse:killforward:tcp:40000", "OKAY", {"ended tcp:40000 killforward"}},
      {1, "reverse:list-forward", "003ehost-5 tcp:8081 tcp:09081\nhost-4 localabstract:metro tcp:8081\n", {}},
  };
  // Each step checks its answer and exactly the reports it added to the host log. The rebound
  // tcp:8081 keeps its first place in the list while it is labelled with connection 2.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request);
    const std::size_t before = host.log.size();
    EXPECT_EQ(rules.request(step.request, step.connection, label_of(step.connection), host), step.answer);
    EXPECT_EQ(std::vector<std::string>(host.log.begin() + static_cast<std::ptrdiff_t>(before), host.log.end()),
              step.reported);
  }
  // Two listeners remain, tcp:8081 and localabstract:metro; the killed tcp:40000 listener is gone.
  EXPECT_EQ(host.live, 2);

  // Each connection's rules end with it; the listener goes with the rule.
  const ReverseListener* metro = rules.rules().back().listener.get();
  EXPECT_EQ(rules.rule_of(metro)->host_side, "tcp:8081");
  // Ending connection 2 ends only the rule it took over, reports it as transport closed, and
  // closes that rule's listener.
  rules.connection_ended(2, host);
  EXPECT_EQ(host.log.back(), "ended tcp:8081 transport closed");
  EXPECT_EQ(host.live, 1);
  EXPECT_EQ(rules.rules().size(), 1u);

  EXPECT_EQ(rules.request("reverse:forward:tcp:8082;tcp:1", 1, label_of(1), host), "OKAY");
  // killforward-all from connection 2 also removes connection 1's rules, in list order, after
  // which metro's old listener pointer finds no rule.
  EXPECT_EQ(rules.request("reverse:killforward-all", 2, label_of(2), host), "OKAY");
  EXPECT_EQ(std::vector<std::string>(host.log.end() - 2, host.log.end()),
            (std::vector<std::string>{"ended localabstract:metro killforward-all", "ended tcp:8082 killforward-all"}));
  EXPECT_EQ(rules.rule_of(metro), nullptr);
  EXPECT_EQ(host.live, 0);
  // An empty list is still answered with its length, 0000.
  EXPECT_EQ(rules.request("reverse:list-forward", 1, label_of(1), host), "0000");
}

TEST(FakeDeviceReverse, BadRequestsChangeNothing) {
  ReverseRules rules;
  FakeReverseHost host;
  // One rule is set first, and each bad case must leave that rule, its listener and its host side
  // untouched.
  ASSERT_EQ(rules.request("reverse:forward:tcp:8081;tcp:9081", 1, "host-4", host), "OKAY");
  const struct {
    std::string request;
    std::optional<std::string> message;  // nothing: not a reverse service at all
  } cases[] = {
      {"reverse:forward:tcp:8082", "bad forward: tcp:8082"},
      {"reverse:forward:;tcp:9081", "bad forward: ;tcp:9081"},
      {"reverse:forward:tcp:8082;", "bad forward: tcp:8082;"},
      {"reverse:forward:norebind:", "bad forward: "},
      {"reverse:forward:udp:8082;tcp:9081", "cannot bind listener: unsupported socket specification 'udp:8082'"},
      {"reverse:forward:tcp:65536;tcp:9081", "cannot bind listener: unsupported socket specification 'tcp:65536'"},
      {"reverse:forward:tcp:-1;tcp:9081", "cannot bind listener: unsupported socket specification 'tcp:-1'"},
      {"reverse:forward:tcp:;tcp:9081", "cannot bind listener: unsupported socket specification 'tcp:'"},
      {"reverse:forward:localabstract:;tcp:9081",
       "cannot bind listener: unsupported socket specification 'localabstract:'"},
      {"reverse:forward:localabstract:" + std::string(107, 'n') + ";tcp:9081",
       "cannot bind listener: unsupported socket specification 'localabstract:" + std::string(107, 'n') + "'"},
      {"reverse:forward:localfilesystem:/x;tcp:9081",
       "cannot bind listener: unsupported socket specification 'localfilesystem:/x'"},
      {"reverse:forward:tcp:1;tcp:9081", "cannot bind listener: Permission denied"},
      {"reverse:killforward:", "listener '' not found"},
      {"reverse:killforward:tcp:8081 ", "listener 'tcp:8081 ' not found"},
      {"reverse:forward", {}},
      {"reverse:list-forward:", {}},
      {"reverse:", {}},
      {"reverse:bogus", {}},
      {"shell:reverse:forward:tcp:8082;tcp:1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto answer = rules.request(c.request, 1, "host-4", host);
    // A failing reverse request answers fail_answer of its message and reports it as refused. A
    // name outside the reverse services gets no answer at all.
    if (c.message) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, fail_answer(*c.message));
      EXPECT_EQ(host.log.back(), "refused 1 " + *c.message);
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_EQ(host.live, 1);
    ASSERT_EQ(rules.rules().size(), 1u);
    EXPECT_EQ(rules.rules()[0].host_side, "tcp:9081");
  }
  // 0015 is 21 in hex, the length of "bad forward: tcp:8082".
  EXPECT_EQ(fail_answer("bad forward: tcp:8082"), "FAIL0015bad forward: tcp:8082");
}

}  // namespace
}  // namespace zorvane::fake_device
