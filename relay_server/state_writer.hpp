#pragma once
// Writes the state file from a thread of its own: a write ends in fsync,
// which may take long enough on a busy disk to stall every connection if the
// loop waited for it. The table's text is made on the loop; writes happen in
// the order they were asked for, so the last one holds the newest table.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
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
  // Completes on the caller's loop once the table is on disk, or with what
  // failed.
  boost::asio::awaitable<Error> save(const PortTable& table, const Grants& grants);

 private:
  std::string path_;
  boost::asio::thread_pool pool_{1};
};

}  // namespace zorvane::relay_server
