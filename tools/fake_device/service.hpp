#pragma once
// The device side of one ADB stream: what a service does with the bytes the
// host writes and what it sends back. The connection owns the stream and its
// flow control (one WRTE in flight, OKAY per WRTE); a service only turns
// input into output, so it can be driven without sockets. One thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fake_device/device_files.hpp"

namespace zorvane::fake_device {

// What every stream of one device shares: its files and properties, and a
// way to tell the world that a push completed.
struct DeviceContext {
  DeviceFiles& files;
  const std::map<std::string, std::string>& properties;
  std::function<void(const std::string& path, std::uint64_t size)> stored;
};

class Service {
 public:
  virtual ~Service() = default;
  // The host wrote these bytes on the stream.
  virtual void input(std::string_view bytes) = 0;
  // True while some input waits for output to drain first: the connection
  // withholds the host's OKAY until it is false, which is what keeps a host
  // from piling requests onto a device that is busy answering.
  virtual bool holding_input() const = 0;
  // Appends at most `max` bytes of output to `out`; nothing when there is
  // nothing to send until more input comes.
  virtual void output(std::string& out, std::size_t max) = 0;
  // No more output will come: the stream closes once `output` gives nothing.
  virtual bool finished() const = 0;
};

// The service an OPEN names ("shell:echo hi", "shell:", "exec:cat f",
// "sync:"); nothing for a service this device does not offer.
std::unique_ptr<Service> open_service(std::string_view name, DeviceContext& device);

std::unique_ptr<Service> make_shell_service(std::string_view command, bool interactive, DeviceContext& device);
std::unique_ptr<Service> make_sync_service(DeviceContext& device);

}  // namespace zorvane::fake_device
