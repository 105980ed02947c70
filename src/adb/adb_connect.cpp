/*
 * Runs the adb tool as a child, under ADB_CONNECT_TIME_LIMIT, for three commands on one endpoint:
 * connect, disconnect and reverse. Each awaits run_program_async and counts as done only when the
 * child ran and exited normally with status 0; connect also reads what the tool printed.
 */
#include "adb/adb_connect.hpp"

#include <sys/wait.h>

#include "app/child_process_async.hpp"

namespace zorvane {

boost::asio::awaitable<AdbConnectResult> adb_connect(std::string address) {
  const std::string program = "adb";
  const std::vector<std::string> args = {"connect", address};
  const ChildOutput out = co_await run_program_async(program, args, ADB_CONNECT_TIME_LIMIT);
  AdbConnectResult result;
  result.output = out.stdout_text + out.stderr_text;
  // Only trailing line ends are stripped, so "connected to h:5555\r\n" logs as "connected to
  // h:5555".
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
    result.output.pop_back();
  // The tool exits 0 even when it could not connect; its words tell.
  result.ok = out.ran && WIFEXITED(out.exit_status) && WEXITSTATUS(out.exit_status) == 0 &&
              out.stdout_text.find("connected to") != std::string::npos &&
              out.stdout_text.find("failed") == std::string::npos;
  co_return result;
}

boost::asio::awaitable<bool> adb_disconnect(std::string address) {
  const std::string program = "adb";
  const std::vector<std::string> args = {"disconnect", address};
  const ChildOutput out = co_await run_program_async(program, args, ADB_CONNECT_TIME_LIMIT);
  co_return out.ran && WIFEXITED(out.exit_status) && WEXITSTATUS(out.exit_status) == 0;
}

boost::asio::awaitable<bool> adb_reverse(std::string address, std::string device_side, std::string host_side) {
  // -s names the endpoint, so the reverse goes to that device even when the server holds several.
  const std::vector<std::string> args = {"-s", std::move(address), "reverse", std::move(device_side),
                                         std::move(host_side)};
  const ChildOutput out = co_await run_program_async("adb", args, ADB_CONNECT_TIME_LIMIT);
  co_return out.ran && WIFEXITED(out.exit_status) && WEXITSTATUS(out.exit_status) == 0;
}

}  // namespace zorvane
