#pragma once
// Where the adb tool finds its server, by the variables it honours, so that
// what server mode carries reaches the same server that its listing shows.
// No I/O here.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane {

struct AdbServerAddress {
  enum class Kind { tcp, unix_path, unix_abstract };
  Kind kind = Kind::tcp;
  std::string host = "127.0.0.1";  // tcp
  std::uint16_t port = 5037;       // tcp
  std::string path;                // a socket file, or an abstract name without its leading NUL
  std::string error;               // what was wrong with the variables; the rest is then the default
};

// From the values of ADB_SERVER_SOCKET ("tcp:PORT", "tcp:HOST:PORT",
// "localfilesystem:PATH", "localabstract:NAME") and ANDROID_ADB_SERVER_PORT
// (a port on 127.0.0.1), either null when unset; the first wins, as it does
// for adb. Unset or unusable: 127.0.0.1:5037.
AdbServerAddress adb_server_address(const char* server_socket, const char* server_port);

// The same, from this process's environment.
AdbServerAddress adb_server_address_from_environment();

}  // namespace zorvane
