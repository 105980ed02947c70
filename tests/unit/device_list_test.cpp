#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <gtest/gtest.h>

#include <memory>

#include "adb/device_list.hpp"
#include "support/run_to_end.hpp"
#include "support/scoped_env.hpp"
#include "support/tool_dir.hpp"

namespace zorvane {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

Records records(const DeviceList& list) {
  Records out;
  for (const Device& d : list) out.emplace_back(d.serial, d.model);
  return out;
}

const char* const kHeader = "List of devices attached\n";

TEST(ParseDeviceList, FollowsTheListingRules) {
  const struct {
    const char* name;
    std::string output;
    Records expected;
  } cases[] = {
      {"header and blank line only", std::string(kHeader) + "\n", {}},
      {"first line is always dropped", "R1 device model:A\nR2 device model:B\n", {{"R2", "B"}}},
      {"typical long listing",
       std::string(kHeader) +
           "R58M123 device usb:1-1 product:p model:Pixel_7 device:panther transport_id:1\n"
           "emulator-5554          device product:sdk model:sdk_gphone64 device:emu64 transport_id:2\n",
       {{"R58M123", "Pixel_7"}, {"emulator-5554", "sdk_gphone64"}}},
      {"only state device is kept",
       std::string(kHeader) + "A offline\nB unauthorized usb:1\nC device\nD recovery\nE no permissions\n",
       {{"C", "ADB Device"}}},
      {"state is case-sensitive", std::string(kHeader) + "A Device model:x\n", {}},
      {"model word rules",
       std::string(kHeader) + "A device Model:X\nB device xmodel:X\nC device model:\nD device model:one model:two\n",
       {{"A", "ADB Device"}, {"B", "ADB Device"}, {"C", ""}, {"D", "one"}}},
      {"a model word in first place is the serial", std::string(kHeader) + "model:X device\n", {{"model:X", "ADB Device"}}},
      {"CRLF same as LF", "List\r\nA device model:M\r\nB device\r\n", {{"A", "M"}, {"B", "ADB Device"}}},
      {"no final newline", std::string(kHeader) + "A device model:M", {{"A", "M"}}},
      {"serial forms kept exactly",
       std::string(kHeader) + "192.168.1.20:5555 device model:Tab\nadb-XYZ._adb-tls-connect._tcp device\n",
       {{"192.168.1.20:5555", "Tab"}, {"adb-XYZ._adb-tls-connect._tcp", "ADB Device"}}},
      {"one word and empty lines skipped", std::string(kHeader) + "lonely\n\n   \nA device\n", {{"A", "ADB Device"}}},
      {"tabs and unicode spaces separate words",
       std::string(kHeader) + "A\tdevice\xC2\xA0model:M\n", {{"A", "M"}}},
      {"invalid UTF-8 becomes U+FFFD",
       std::string(kHeader) + "A\xFF device model:M\xC3\n", {{"A\xEF\xBF\xBD", "M\xEF\xBF\xBD"}}},
      {"header repeated further down is rejected", std::string(kHeader) + kHeader + "A device\n", {{"A", "ADB Device"}}},
      {"daemon messages on stdout are rejected",
       std::string("* daemon not running; starting now at tcp:5037\n* daemon started successfully\n") + kHeader +
           "A device\n",
       {{"A", "ADB Device"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(records(parse_device_list(c.output)), c.expected) << c.name;
}

// Listings as `adb track-devices -l` (adb 1.0.41) printed them while fake
// devices were attached with `adb connect` and one was disconnected: no
// header, so the first line is a device like any other.
TEST(ParseDeviceLines, ReadsEveryLineOfATrackerListing) {
  const std::string one_offline = "127.0.0.1:34259        offline transport_id:1\n";
  const std::string one_ready =
      "127.0.0.1:34259        device product:zorvane_fake model:FakeDevice_1 device:zorvane_fake transport_id:1\n";
  const std::string two_offline = "127.0.0.1:44937        offline transport_id:2\n";
  const std::string two_ready =
      "127.0.0.1:44937        device product:zorvane_fake model:FakeDevice_2 device:zorvane_fake transport_id:2\n";
  const struct {
    const char* name;
    std::string listing;
    Records expected;
  } cases[] = {
      {"no devices (the block \"0000\")", "", {}},
      {"just connected, not ready yet", one_offline, {}},
      {"one ready device, on the first line", one_ready, {{"127.0.0.1:34259", "FakeDevice_1"}}},
      {"a second one coming", one_ready + two_offline, {{"127.0.0.1:34259", "FakeDevice_1"}}},
      {"two ready", one_ready + two_ready,
       {{"127.0.0.1:34259", "FakeDevice_1"}, {"127.0.0.1:44937", "FakeDevice_2"}}},
      {"the first disconnected", two_ready, {{"127.0.0.1:44937", "FakeDevice_2"}}},
      {"USB, unauthorized and no permissions",
       "R58M123 device usb:1-1 product:p model:Pixel_7 device:panther transport_id:3\n"
       "R58M456 unauthorized usb:1-2 transport_id:4\n"
       "R58M789 no permissions (user in plugdev group; are your udev rules wrong?); see [http://developer.android.com/tools/device.html] usb:1-3 transport_id:5\n",
       {{"R58M123", "Pixel_7"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records(parse_device_lines(c.listing)), c.expected) << c.name;
    // The same lines under the header of `adb devices -l` give the same devices.
    EXPECT_EQ(records(parse_device_list(std::string(kHeader) + c.listing)), c.expected) << c.name;
  }
}

// A fake `adb` first on PATH, printing a fixture; PATH is per test process.
class ListDevicesWithFakeAdb : public ::testing::Test {
 protected:
  void install_adb(const std::string& script_body) {
    tools_.add_script("adb", "#!/bin/sh\n" + script_body);
    env_.set("PATH", tools_.path_env());
  }
  // list_devices on an event loop of the test's own.
  static DeviceListing listed(std::chrono::steady_clock::duration limit = LISTING_TIME_LIMIT) {
    return test::run_to_end(list_devices(limit));
  }
  test::ToolDir tools_{"zorvane-fake-adb"};
  test::ScopedEnv env_;
};

TEST_F(ListDevicesWithFakeAdb, RunsAdbDevicesLong) {
  // The fake insists on exactly the two arguments.
  install_adb(
      "[ \"$#\" = 2 ] && [ \"$1\" = devices ] && [ \"$2\" = -l ] || exit 3\n"
      "printf 'List of devices attached\\nR1 device model:One\\nR2 offline\\n'\n"
      "echo 'noise on stderr' >&2\n");
  EXPECT_EQ(records(listed().devices), (Records{{"R1", "One"}}));
}

TEST_F(ListDevicesWithFakeAdb, UsesOutputEvenAfterAFailureExit) {
  install_adb("printf 'List\\nR1 device\\n'; exit 1\n");
  EXPECT_EQ(records(listed().devices), (Records{{"R1", "ADB Device"}}));
}

TEST_F(ListDevicesWithFakeAdb, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds on each stream at once.
  install_adb(
      "echo List\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"S$i device model:M$i\"; echo \"err line $i padding padding\" >&2; "
      "i=$((i+1)); done\n");
  const DeviceList list = listed().devices;
  ASSERT_EQ(list.size(), 3000u);
  EXPECT_EQ(list.back().serial, "S2999");
}

TEST_F(ListDevicesWithFakeAdb, MissingAdbGivesEmptyList) {
  env_.set("PATH", tools_.path());  // a directory without adb
  EXPECT_TRUE(listed().devices.empty());
  env_.set("PATH", "");
  EXPECT_TRUE(listed().devices.empty());
}

TEST_F(ListDevicesWithFakeAdb, StdinIsEmpty) {
  // A tool that reads stdin must see end of file at once, not hang.
  install_adb("cat >/dev/null; printf 'List\\nR1 device\\n'\n");
  EXPECT_EQ(records(listed().devices).size(), 1u);
}

TEST_F(ListDevicesWithFakeAdb, AnAdbThatNeverEndsIsKilledWhenItsTimeIsUp) {
  // Prints a ready device and then waits for ever, as adb does when its server
  // accepts and never answers; a child it started keeps the pipes open for
  // a while longer than the limit.
  install_adb("printf 'List\\nR1 device\\n'; sleep 3 & exec sleep 3600\n");
  const DeviceListing listing = listed(std::chrono::milliseconds(300));
  EXPECT_TRUE(listing.timed_out);
  EXPECT_TRUE(listing.devices.empty()) << "a listing cut short is not a listing";
}

}  // namespace
}  // namespace zorvane
