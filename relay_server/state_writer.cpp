/*
 * Numbers each text under the table's lock as it is made, then writes it on the pool's single
 * thread, where written_ and last_ need no lock of their own.
 */
#include "relay_server/state_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_server/file_io.hpp"
#include "relay_server/state_file.hpp"

namespace zorvane::relay_server {

boost::asio::awaitable<Error> StateWriter::save(const PortTable& table, const Grants& grants, std::mutex& table_lock) {
  std::string text;
  std::uint64_t number = 0;
  {
    std::lock_guard hold(table_lock);
    text = state_text(table, grants);
    number = ++made_;
  }
  auto write = [this, number, text = std::move(text)]() -> boost::asio::awaitable<Error> {
    // If text 6 was already written when text 5 arrives, text 5 is skipped and its caller gets
    // text 6's result.
    if (number < written_) co_return last_;
    written_ = number;
    last_ = replace_file(path_, text);
    co_return last_;
  };
  Error error = co_await boost::asio::co_spawn(pool_.get_executor(), std::move(write), boost::asio::use_awaitable);
  co_return error;
}

}  // namespace zorvane::relay_server
