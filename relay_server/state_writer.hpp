#pragma once
// Writes the state file from a thread of its own: a write ends in fsync,
// which may take long enough on a busy disk to stall every connection if the
// loop waited for it. The table's text is made on the caller's loop, under
// the lock that guards the table; a write whose text is older than one
// already written is skipped, so the file ends with the newest table even
// when loops of several threads ask at once.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/error.hpp"
#include "relay_server/grants.hpp"
#include "relay_server/port_table.hpp"

namespace zorvane::relay_server {

class StateWriter {
 public:
  explicit StateWriter(std::string path) : path_(std::move(path)) {}
  ~StateWriter() { pool_.join(); }

  const std::string& path() const { return path_; }
  // Completes on the caller's loop once the table and grants (or newer ones)
  // are on disk, or with what failed. `table_lock` guards both; it is held
  // only while the text is made.
  boost::asio::awaitable<Error> save(const PortTable& table, const Grants& grants, std::mutex& table_lock);

 private:
  std::string path_;
  std::uint64_t made_ = 0;     // texts made, under the table's lock
  // The newest text written and how that went; the pool's one thread only.
  std::uint64_t written_ = 0;
  Error last_{};
  boost::asio::thread_pool pool_{1};
};

}  // namespace zorvane::relay_server
