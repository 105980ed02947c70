#pragma once
// Client mode, one local connection carried through the relay byte for byte.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"

namespace zorvane {

// After the local client's end of stream, how long the relay may stay silent
// before the tunnel ends; each message from the relay starts the wait again.
// A reply that starts (or pauses) longer than this after the local end is
// lost: the longest we allow, since a device may be slow to start answering
// a request its client half-closed after, while a tunnel its client has left
// only costs a socket until then.
inline constexpr std::chrono::seconds QUIET_AFTER_LOCAL_END{10};

// Carries the local connection: takes a relay connection (a ready one, or
// one of its own made at once), writes what the relay sent before the
// hand-over, then one local read becomes one binary message and every binary
// message from the relay is written locally. A local end of stream stops
// only the reading: the reply still arrives, until a local write fails or the
// relay is silent for QUIET_AFTER_LOCAL_END. A local read error, a text
// message, the relay's end or any send/write error closes both ends, the
// relay's without a close frame; so does a link that keep-alive gives up
// (the relay connection keeps the pool's keep-alive while it carries). Logs
// a failed relay connection ("远程连接失败：" + description); the pool logs a
// link lost while carrying. A stop of the run while it waits for a relay
// connection closes `local` without a word. Runs on the client run's loop,
// where `local` was accepted. A stop of `cut`, when given, closes both ends
// at any time (the user has left the device).
boost::asio::awaitable<void> client_tunnel(RelayPoolPtr relays, boost::asio::ip::tcp::socket local,
                                          AppState state, StopSignalPtr cut = {});

}  // namespace zorvane
