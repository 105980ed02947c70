#pragma once
// One client connection joined with one data connection of a device. Each
// direction has a pipe on the loop of the connection it writes to: the other
// side's reader copies each message it reads into the pipe and reads on,
// while the pipe's writer sends what it holds in order. Once a pipe holds
// CARRY_WINDOW_BYTES the reader waits for the writer, so a slow reader still
// slows its writer and the relay holds a bounded amount each way. A
// direction is over when its reader has ended and its writer has sent or
// dropped what it held; the carry is over when both are.
//
// Threading: the two connections may belong to different loops. A pipe is
// touched only on its own executor; the Carry's shared fields are atomic or
// under its lock.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay_server/port_table.hpp"
#include "relay_kit/server_connection.hpp"

namespace zorvane::relay_server {

struct CarryPipe;

enum class CarrySide { client, device };

struct Carry {
  std::uint64_t client_id = 0;
  std::uint64_t data_id = 0;
  std::uint16_t port = 0;
  DeviceKey key;
  kit::ServerConnectionPtr client;
  kit::ServerConnectionPtr data;
  std::shared_ptr<CarryPipe> to_device;  // written to `data`, on its loop
  std::shared_ptr<CarryPipe> to_client;  // written to `client`, on its loop
  std::atomic<std::uint64_t> to_device_bytes{0};  // written
  std::atomic<std::uint64_t> to_client_bytes{0};

  std::mutex lock;  // guards the two below
  std::string ended_by;  // "client" or "device": whose end ended it
  int directions = 2;    // not yet over
};

// A carry with its two pipes, not yet started.
std::shared_ptr<Carry> make_carry(std::uint64_t client_id, std::uint64_t data_id, std::uint16_t port,
                                  DeviceKey key, kit::ServerConnectionPtr client, kit::ServerConnectionPtr data);
// Starts the writers of its pipes.
void start_carry(const std::shared_ptr<Carry>& carry);

// The reader of `from` read `payload`: it joins the pipe toward the other
// side, waiting while that pipe is full. Dropped once the other side can no
// longer be written.
boost::asio::awaitable<void> carry_forward(const std::shared_ptr<Carry>& carry, CarrySide from,
                                           std::string_view payload);

// The reader of `side` has ended (`end`: how). One that ended in order has
// said all it had: the other side learns that in order, after what is still
// on its way to it. One that was lost (keep-alive gave up, the link broke)
// ends the other at once: a close handshake would wait on a peer that may
// itself be stuck. Once both directions are over the carry-ended line is
// written.
void carry_side_ended(const std::shared_ptr<Carry>& carry, CarrySide side, const kit::ServerEnd& end);

}  // namespace zorvane::relay_server
