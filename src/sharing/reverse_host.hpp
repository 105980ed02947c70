#pragma once
// The device host's side of the reverses remote users set on one shared
// device: the book (reverse_book), and one listener per rule, an abstract
// Unix socket whose random name only this machine's adb server is told. A
// connection there must come from a process of our own user (its peer
// credentials are checked), and belongs to the one user whose rule named
// the listener. Rules that an earlier run left in the adb server are
// removed at the start, and this run's at its end.
//
// Each connection accepted there is carried on a data connection of its own
// whose first message, reverse-open, names the rule's client and host side;
// the relay hands it to that client, and either end ends both. While any
// rule has a listener, one such connection is kept open ahead (a pool), so
// an app's connect waits for no TCP, TLS or WebSocket set-up across the link.
//
// Log: "SERIAL: 已清除遗留的 reverse：DEVSIDE" for each left-behind rule;
// "SERIAL: reverse 连接被拒绝：…" for a connection from another user.
//
// Threading: the server run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adb/adb_server_address.hpp"
#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"
#include "link/relay_trust.hpp"
#include "sharing/reverse_book.hpp"

namespace zorvane {

struct ReverseHost {
  boost::asio::any_io_executor executor;
  std::string serial;
  AdbServerAddress adb;
  AppState state;
  std::shared_ptr<ReverseBook> book;
  // Open listeners by name; each one's accept loop ends when it is closed.
  std::map<std::string, std::shared_ptr<boost::asio::local::stream_protocol::acceptor>> listeners;
  // Where a connection on a listener goes: a data connection of its own to
  // the relay, which pairs it with a ready connection of the rule's client.
  std::string relay_url{};  // adb-agent, for this device
  RelayTrustPtr trust{};
  std::chrono::milliseconds connect_deadline{10'000};
  std::chrono::milliseconds keep_alive{15'000};
  StopSignalPtr stop{};  // the agent's: its streams end with sharing
  // Connections kept open for the next streams while listeners exist; the
  // pool stops with `warm_stop` (a child of `stop`) when the last rule goes.
  RelayPoolPtr warm{};
  StopSignalPtr warm_stop{};
};

std::shared_ptr<ReverseHost> make_reverse_host(boost::asio::any_io_executor executor, std::string serial,
                                               AdbServerAddress adb, AppState state);

// Opens the listeners of the book's rules not open yet and closes those of
// rules it no longer has.
void sync_reverse_listeners(const std::shared_ptr<ReverseHost>& host);

// Ends these rules (device sides) in the adb server, one killforward each.
boost::asio::awaitable<void> end_reverses(std::shared_ptr<ReverseHost> host, std::vector<std::string> device_sides);

// Removes the rules of ours (toward a listener of any run of ours) the adb
// server holds for the device and this run did not set.
boost::asio::awaitable<void> clear_left_behind(std::shared_ptr<ReverseHost> host);

// Ends every rule of this run and closes the listeners: sharing stops.
boost::asio::awaitable<void> end_all_reverses(std::shared_ptr<ReverseHost> host);

}  // namespace zorvane
