#pragma once
// One fake device (its port, properties and files) and the ADB transport on
// each TCP connection a host makes to it. Everything runs on one
// single-threaded io_context: a device and all its connections and streams
// are touched from that thread only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_device/reverse_rules.hpp"
#include "fake_device/service.hpp"
#include "fake_device/tcp_service.hpp"

namespace zorvane::fake_device {

class DeviceReverses;

// What the device can do to one of its open connections.
struct ConnectionHooks {
  std::function<void()> close;  // for stop and drop
  // Carries a connection accepted for `rule` as a stream the device opens
  // toward the host, naming the rule's host side.
  std::function<void(const ReverseRule& rule, StreamSocket socket)> open_reverse;
};

struct DeviceState {
  DeviceState(const boost::asio::any_io_executor& executor, unsigned index, std::string model,
              std::uint32_t max_payload);
  ~DeviceState();
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  const unsigned index;
  std::uint16_t port = 0;
  const std::uint32_t max_payload;
  std::map<std::string, std::string> properties;
  std::string banner;  // what the device's CNXN carries
  DeviceFiles files;
  DeviceContext context;
  boost::asio::ip::tcp::acceptor acceptor;
  // Open connections by id.
  std::map<std::uint64_t, ConnectionHooks> connections;
  // Its `adb reverse` rules, which end with the connection that set them.
  std::unique_ptr<DeviceReverses> reverses;
};

// Serves one host connection until it ends, then reports how it ended. The
// device must outlive it.
boost::asio::awaitable<void> serve_device_connection(boost::asio::ip::tcp::socket socket, DeviceState& device,
                                              std::uint64_t connection_id);

}  // namespace zorvane::fake_device
