#pragma once
// One fake device (its port, properties and files) and the ADB transport on
// each TCP connection a host makes to it. Everything runs on one
// single-threaded io_context: a device and all its connections and streams
// are touched from that thread only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_device/service.hpp"

namespace zorvane::fake_device {

struct DeviceState {
  DeviceState(const boost::asio::any_io_executor& executor, unsigned index, std::string model,
              std::uint32_t max_payload);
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
  // Open connections by id, each with a way to close it (for stop and drop).
  std::map<std::uint64_t, std::function<void()>> connections;
};

// Serves one host connection until it ends, then reports how it ended. The
// device must outlive it.
boost::asio::awaitable<void> serve_device_connection(boost::asio::ip::tcp::socket socket, DeviceState& device,
                                              std::uint64_t connection_id);

}  // namespace zorvane::fake_device
