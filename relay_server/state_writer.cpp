#include "relay_server/state_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_server/file_io.hpp"
#include "relay_server/state_file.hpp"

namespace zorvane::relay_server {

boost::asio::awaitable<Error> StateWriter::save(const PortTable& table, const Grants& grants) {
  std::string text = state_text(table, grants);
  auto write = [path = path_, text = std::move(text)]() -> boost::asio::awaitable<Error> {
    co_return replace_file(path, text);
  };
  Error error = co_await boost::asio::co_spawn(pool_.get_executor(), std::move(write), boost::asio::use_awaitable);
  co_return error;
}

}  // namespace zorvane::relay_server
