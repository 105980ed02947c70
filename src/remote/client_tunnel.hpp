#pragma once
// Client mode, one local connection carried through the relay byte for byte.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "remote/warm_relays.hpp"

namespace zorvane {

// Carries the local connection: takes a relay connection (a ready one, or
// one of its own made at once), writes what the relay sent before the
// hand-over, then one local read becomes one binary message and every binary
// message from the relay is written locally. A local end of stream stops
// only the reading (the reply still arrives). A local read error, a text
// message, the relay's end or any send/write error closes both ends, the
// relay's without a close frame. Logs only a failed relay connection
// ("远程连接失败：" + description). Runs on the client run's loop, where
// `local` was accepted.
boost::asio::awaitable<void> client_tunnel(std::shared_ptr<WarmRelays> relays, boost::asio::ip::tcp::socket local);

}  // namespace zorvane
