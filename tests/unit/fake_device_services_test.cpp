// The fake device's shell and sync services without a socket. The real adb
// client and server are the oracle for the device as a whole (see the
// integration tests); these cover what a real adb rarely sends: quoting the
// client passes through untouched, and requests split at every byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_device/service.hpp"
#include "fake_device/shell_command.hpp"

namespace zorvane::fake_device {
namespace {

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
  for (const auto& c : cases) {
    std::string error;
    const auto words = split_command_line(c.line, error);
    ASSERT_TRUE(words) << c.line << ": " << error;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  for (const char* open : {"echo 'abc", "echo \"abc", "echo \"a\\\""}) {
    std::string error;
    EXPECT_FALSE(split_command_line(open, error)) << open;
    EXPECT_NE(error.find("unterminated"), std::string::npos) << open;
  }
}

struct Device {
  DeviceFiles files;
  std::map<std::string, std::string> properties = {{"ro.product.model", "Model_X"}, {"ro.product.name", "fake"}};
  std::vector<std::pair<std::string, std::uint64_t>> stored;
  DeviceContext context{files, properties,
                        [this](const std::string& path, std::uint64_t size) { stored.emplace_back(path, size); }};
};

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
  auto service = open_service("shell:" + line + std::string(1, '\0'), device.context);
  EXPECT_TRUE(service);
  const std::string output = drain(*service);
  EXPECT_TRUE(service->finished()) << line;
  return output;
}

TEST(FakeDeviceShell, AnswersCommandsAsADeviceShellWould) {
  Device device;
  std::string error;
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
  for (const auto& c : cases) EXPECT_EQ(run(c.line, device), c.output) << c.line;
}

TEST(FakeDeviceShell, InteractiveShellRunsEachLineUntilExit) {
  Device device;
  auto shell = open_service("shell:", device.context);
  ASSERT_TRUE(shell);
  shell->input("echo one\r\necho two\nget");
  EXPECT_TRUE(shell->holding_input());  // "echo two" waits for "one" to go out
  EXPECT_EQ(drain(*shell), "one\ntwo\n");
  EXPECT_FALSE(shell->holding_input());
  EXPECT_FALSE(shell->finished());
  shell->input("prop ro.product.model\nexit\necho never\n");
  EXPECT_EQ(drain(*shell), "Model_X\n");
  EXPECT_TRUE(shell->finished());
}

void put_word(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string request(const std::string& id, const std::string& argument) {
  std::string out = id;
  put_word(out, static_cast<std::uint32_t>(argument.size()));
  return out + argument;
}

std::string word_request(const std::string& id, std::uint32_t value) {
  std::string out = id;
  put_word(out, value);
  return out;
}

TEST(FakeDeviceSync, PushStatAndPullSurviveRequestsSplitAtEveryByte) {
  Device device;
  auto sync = open_service("sync:", device.context);
  ASSERT_TRUE(sync);
  std::string content(150'000, '\0');
  generated_bytes(7, content.data(), content.size());

  std::string host = request("SEND", "/data/local/tmp/new/f.bin,33188");
  for (std::size_t at = 0; at < content.size(); at += 65536) {
    const std::string chunk = content.substr(at, 65536);
    host += request("DATA", chunk);
  }
  host += word_request("DONE", 1234567);
  host += request("STAT", "/data/local/tmp/new/f.bin");
  host += request("STAT", "/data/local/tmp/new");
  host += request("STAT", "/missing");
  host += request("RECV", "/data/local/tmp/new/f.bin");
  host += word_request("QUIT", 0);

  std::string replies;
  for (const char byte : host) {
    sync->input(std::string_view(&byte, 1));
    replies += drain(*sync, 1000);
  }
  EXPECT_TRUE(sync->finished());
  ASSERT_EQ(device.stored.size(), 1u);
  EXPECT_EQ(device.stored[0], (std::pair<std::string, std::uint64_t>{"/data/local/tmp/new/f.bin", content.size()}));

  std::string expected = word_request("OKAY", 0);
  expected += "STAT";
  put_word(expected, 0100644);
  put_word(expected, static_cast<std::uint32_t>(content.size()));
  put_word(expected, 1234567);
  expected += "STAT";
  put_word(expected, 040755);
  put_word(expected, 4096);
  put_word(expected, 1577836800);
  expected += "STAT" + std::string(12, '\0');
  for (std::size_t at = 0; at < content.size(); at += 65536) expected += request("DATA", content.substr(at, 65536));
  expected += word_request("DONE", 0);
  EXPECT_EQ(replies.size(), expected.size());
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

TEST(FakeDeviceServices, OnlyShellExecAndSyncAreOffered) {
  DeviceFiles files;
  const std::map<std::string, std::string> properties;
  DeviceContext context{files, properties, {}};
  for (const std::string& name : {std::string("shell:"), std::string("shell:echo"), std::string("exec:cat /x"),
                                  std::string("sync:\0", 6)})
    EXPECT_TRUE(open_service(name, context)) << name;
  for (const char* name : {"shell,v2,raw:echo", "framebuffer:", "reboot:", "tcpip:5555", "sync", "jdwp:12", ""})
    EXPECT_FALSE(open_service(name, context)) << name;
}

}  // namespace
}  // namespace zorvane::fake_device
