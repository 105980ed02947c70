#pragma once
// The "tcp:PORT" service: a connection to PORT on the device's own loopback,
// bytes relayed both ways, as `adb forward tcp:X tcp:PORT` expects of a
// device. Unlike the other services it does I/O of its own, on the device's
// loop; `wake` tells the stream that output has come or the peer has ended.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "fake_device/service.hpp"

namespace zorvane::fake_device {

// Nothing when the name is not "tcp:PORT" or nothing accepts on that port.
std::unique_ptr<Service> open_tcp_service(std::string_view name, const boost::asio::any_io_executor& executor,
                                          std::function<void()> wake);

}  // namespace zorvane::fake_device
