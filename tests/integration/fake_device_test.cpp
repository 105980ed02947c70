// The fake device against a real adb server (Debian's, server version 41),
// without client mode: the server is the judge of whether the device speaks
// the transport right, and these cases are the ones the client-mode tests do
// not reach (small payloads, several devices, a device that goes away).

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/adb_server.hpp"
#include "support/fake_device_process.hpp"
#include "support/temp_dir.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::event_named;

ChildOutput on_device(const test::AdbServer& server, const std::string& serial, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", serial});
  return server.adb(args);
}

TEST(FakeDevice, SmallPayloadsCarryPushCatAndPullIntact) {
  test::AdbServer server;
  test::FakeDeviceProcess device({.extra_args = {"--max-payload", "4096"}});
  ASSERT_TRUE(server.connect(device.port(), device.model()));
  // The server offers more; the device's limit wins.
  const auto online = device.events().wait_for(event_named("online"), 30s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->at("maxdata"), 4096);

  // An odd size, so that neither sync chunks nor messages come out even.
  std::string content(1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const test::TempDir dir;
  const std::string local = dir.file("f.bin");
  test::write_file(local, content);

  const ChildOutput pushed = on_device(server, device.serial(), {"push", local, "/sdcard/f.bin"});
  EXPECT_EQ(pushed.exit_status, 0) << pushed.stderr_text;
  const ChildOutput cat = on_device(server, device.serial(), {"shell", "cat", "/sdcard/f.bin"});
  EXPECT_EQ(cat.exit_status, 0) << cat.stderr_text;
  EXPECT_TRUE(cat.stdout_text == content) << "cat gave " << cat.stdout_text.size() << " bytes";
  const ChildOutput pulled = on_device(server, device.serial(), {"pull", "/sdcard/f.bin", dir.file("back.bin")});
  EXPECT_EQ(pulled.exit_status, 0) << pulled.stderr_text;
  const std::string back = test::read_file(dir.file("back.bin"));
  EXPECT_TRUE(back == content) << "pull gave " << back.size() << " bytes";

  // The server never had to give up on the device.
  EXPECT_EQ(device.events().count_events(event_named("closed")), 0u);
}

TEST(FakeDevice, DevicesOfOneProcessAreSeparateDevices) {
  test::AdbServer server;
  test::FakeDeviceProcess devices({.count = 3, .model = "Multi"});
  for (std::size_t i = 0; i < devices.count(); ++i) {
    EXPECT_EQ(devices.model(i), "Multi_" + std::to_string(i + 1));
    ASSERT_TRUE(server.connect(devices.port(i), devices.model(i)));
  }
  const test::TempDir dir;
  test::write_file(dir.file("note"), "first\n");
  const ChildOutput pushed = on_device(server, devices.serial(0), {"push", dir.file("note"), "/sdcard/only-on-first"});
  ASSERT_EQ(pushed.exit_status, 0) << pushed.stderr_text;
  for (std::size_t i = 0; i < devices.count(); ++i) {
    SCOPED_TRACE(devices.serial(i));
    EXPECT_EQ(on_device(server, devices.serial(i), {"shell", "getprop", "ro.product.model"}).stdout_text,
              devices.model(i) + "\n");
    const std::string cat = on_device(server, devices.serial(i), {"shell", "cat", "/sdcard/only-on-first"}).stdout_text;
    EXPECT_EQ(cat, i == 0 ? "first\n" : "cat: /sdcard/only-on-first: No such file or directory\n");
  }
}

// What adb 1.0.41 makes of a device that goes away: it shows as offline
// (keeping its model) as soon as the connection drops, the server dials it
// again within a fraction of a second and then keeps retrying (about 10 s
// apart, as seen by hand), and only a disconnect removes it from the listing.
TEST(FakeDevice, DroppedStoppedAndDisconnectedDevicesAsTheServerShowsThem) {
  test::AdbServer server;
  test::FakeDeviceProcess device;
  const std::string serial = device.serial();
  ASSERT_TRUE(server.connect(device.port(), device.model()));

  ASSERT_TRUE(device.drop_device(0));
  EXPECT_TRUE(device.events().wait_for(event_named("online", {{"connection", 2}}), 60s))
      << "the server did not dial the device again";
  EXPECT_TRUE(server.wait_for_state(serial, "device"));

  ASSERT_TRUE(device.stop_device(0));
  EXPECT_TRUE(server.wait_for_state(serial, "offline"));
  const ChildOutput refused = on_device(server, serial, {"shell", "echo", "hi"});
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE(refused.stderr_text.find("offline"), std::string::npos) << refused.stderr_text;
  // Offline keeps what the device said about itself.
  const auto offline = server.find_device(serial);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->details.at("model"), device.model());

  ASSERT_TRUE(device.start_device(0));
  EXPECT_TRUE(server.wait_for_state(serial, "device", 60s));
  EXPECT_EQ(on_device(server, serial, {"shell", "echo", "back"}).stdout_text, "back\n");

  EXPECT_TRUE(server.disconnect(device.port()));
  EXPECT_TRUE(device.events().wait_for(event_named("closed", {{"how", "eof"}}), 30s));
}

}  // namespace
}  // namespace zorvane
