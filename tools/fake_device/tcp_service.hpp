#pragma once
// Streams that carry a socket on the device: the "tcp:PORT" service (a
// connection to PORT on the device's own loopback, as `adb forward tcp:X
// tcp:PORT` expects of a device), and the connections a reverse's listener
// accepts. Unlike the other services these do I/O of their own, on the
// device's loop; `wake` tells the stream that output has come, that a write
// to the socket has finished, or that the peer has ended.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "fake_device/service.hpp"

namespace zorvane::fake_device {

using StreamSocket = boost::asio::generic::stream_protocol::socket;

// Bytes both ways between a stream and a connected socket. The socket is
// read only while little of what it sent waits to go out, and the host's
// bytes are held (no OKAY) until the socket has taken them, so neither side
// can pile data up in the device.
std::unique_ptr<Service> make_socket_service(StreamSocket socket, std::function<void()> wake);

// Nothing when the name is not "tcp:PORT" or nothing accepts on that port.
std::unique_ptr<Service> open_tcp_service(std::string_view name, const boost::asio::any_io_executor& executor,
                                          std::function<void()> wake);

}  // namespace zorvane::fake_device
