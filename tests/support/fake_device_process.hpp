#pragma once
// The fake device program (tools/fake_device) as a child process of a test:
// one or more devices, each on a free port of 127.0.0.1, for a test's own adb
// server to `adb connect` to. The object owns the child: the destructor stops
// it by pid and waits for it. The child also leaves by itself when the test
// process goes (its stdin ends).
//
// Event lines (members as the program writes them; "device" is the 0-based
// index, "port" the device's port, "connection" an id per TCP connection):
//   {"event":"listening","device":I,"port":N,"model":"M","serial":"127.0.0.1:N"}
//   {"event":"connected","device":I,"port":N,"connection":C,"peer":P}
//   {"event":"online","device":I,...,"version":V,"maxdata":M,"host":"host::..."}
//   {"event":"open"|"refused","device":I,...,"service":"shell:echo hi"}
//   {"event":"stream-closed","device":I,...,"service":"shell:"}      the host closed an open stream
//   {"event":"stored","device":I,"port":N,"path":"/data/local/tmp/f","size":n}
//   {"event":"closed","device":I,...,"how":"eof"|"error"|"protocol"|"closed","detail":"..."}
//   {"event":"stopped"|"dropped","device":I,"port":N[,"connections":n]}
// and for `adb reverse` ("device_side" as the device lists it, tcp:0 shown
// as the port it got; "host_side" exactly as the host wrote it; the
// connection is the transport connection that set the rule):
//   {"event":"reverse-listening"|"reverse-rebound","device":I,"port":N,"connection":C,
//    "device_side":"tcp:8081","host_side":"tcp:8081"[,"listen_port":8081]}
//   {"event":"reverse-closed",...,"why":"killforward"|"killforward-all"|"transport closed"}
//   {"event":"reverse-refused","device":I,"port":N,"connection":C,"request":"reverse:...","message":"..."}
//   {"event":"reverse-stream",...,"device_side":"...","host_side":"...","answer":"OKAY"|"CLSE"}
//     (the host's answer to the stream the device opened for a connection there)

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/event_child.hpp"

namespace zorvane::test {

struct FakeDeviceOptions {
  unsigned count = 1;
  std::string model = "FakeDevice";  // with count > 1 the devices are MODEL_1, MODEL_2, ...
  std::vector<std::string> extra_args{};  // e.g. {"--max-payload", "4096"}
};

class FakeDeviceProcess {
 public:
  // Starts the program and waits until every device listens; throws
  // std::runtime_error (with the program's stderr) when they do not.
  explicit FakeDeviceProcess(FakeDeviceOptions options = {});

  std::size_t count() const { return devices_.size(); }
  std::uint16_t port(std::size_t device = 0) const { return devices_.at(device).port; }
  const std::string& model(std::size_t device = 0) const { return devices_.at(device).model; }
  // What adb calls the device once connected: "127.0.0.1:PORT".
  std::string serial(std::size_t device = 0) const;

  // Closes the device's connections and stops it listening, so an adb server
  // can no longer reach it; start_device listens again on the same port. Both
  // wait for the program to confirm; false when it does not in time.
  bool stop_device(std::size_t device);
  bool start_device(std::size_t device);
  // Closes the device's connections but keeps listening (a dropped link).
  bool drop_device(std::size_t device);

  const EventChild& events() const { return child_; }

 private:
  bool control(const std::string& verb, std::size_t device, const EventMatch& confirmation);

  struct Device {
    std::uint16_t port = 0;
    std::string model;
  };
  EventChild child_;
  std::vector<Device> devices_;
};

}  // namespace zorvane::test
