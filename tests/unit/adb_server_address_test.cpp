// Where server mode's carried connections go: the adb server that the adb
// tool itself would reach, by the same variables.

#include <gtest/gtest.h>

#include "adb/adb_server_address.hpp"
#include "sharing/device_carry.hpp"

namespace zorvane {
namespace {

using Kind = AdbServerAddress::Kind;

TEST(AdbServerAddress, FromTheVariablesAdbHonours) {
  const struct {
    const char* socket;
    const char* port;
    Kind kind;
    std::string host;
    std::uint16_t tcp_port;
    std::string path;
    bool error;
  } cases[] = {
      {nullptr, nullptr, Kind::tcp, "127.0.0.1", 5037, "", false},
      {"", "", Kind::tcp, "127.0.0.1", 5037, "", false},
      {nullptr, "5555", Kind::tcp, "127.0.0.1", 5555, "", false},
      {"tcp:6000", "5555", Kind::tcp, "127.0.0.1", 6000, "", false},  // the socket wins, as for adb
      {"tcp:adb.local:6001", nullptr, Kind::tcp, "adb.local", 6001, "", false},
      {"tcp:[::1]:6002", nullptr, Kind::tcp, "::1", 6002, "", false},
      {"localfilesystem:/run/adb.sock", nullptr, Kind::unix_path, "127.0.0.1", 5037, "/run/adb.sock", false},
      {"localabstract:adbd", nullptr, Kind::unix_abstract, "127.0.0.1", 5037, "adbd", false},
      // Unusable values leave the default, and say why.
      {nullptr, "0", Kind::tcp, "127.0.0.1", 5037, "", true},
      {nullptr, "65536", Kind::tcp, "127.0.0.1", 5037, "", true},
      {nullptr, "50x", Kind::tcp, "127.0.0.1", 5037, "", true},
      {"tcp:", nullptr, Kind::tcp, "127.0.0.1", 5037, "", true},
      {"tcp::6000", nullptr, Kind::tcp, "127.0.0.1", 5037, "", true},
      {"udp:6000", nullptr, Kind::tcp, "127.0.0.1", 5037, "", true},
      {"localabstract:", nullptr, Kind::tcp, "127.0.0.1", 5037, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "(unset)") + " / " + (c.port ? c.port : "(unset)"));
    const AdbServerAddress address = adb_server_address(c.socket, c.port);
    EXPECT_EQ(address.kind, c.kind);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.tcp_port);
    EXPECT_EQ(address.path, c.path);
    EXPECT_EQ(!address.error.empty(), c.error) << address.error;
  }
}

// A refused request goes into one log line whatever a remote user put in it.
TEST(PrintableRequest, OneLineOfPrintableText) {
  EXPECT_EQ(printable_request("host:kill"), "host:kill");
  EXPECT_EQ(printable_request("host:kill\n12:00:00 | 服务端已停止"),
            "host:kill\\x0a12:00:00 | \\xe6\\x9c\\x8d\\xe5\\x8a\\xa1\\xe7\\xab\\xaf\\xe5\\xb7\\xb2\\xe5\\x81\\x9c\\xe6\\xad\\xa2");
  EXPECT_EQ(printable_request(std::string("a\0b\\", 4)), "a\\x00b\\x5c");
  EXPECT_EQ(printable_request(std::string(500, 'x'), 10), std::string(10, 'x') + "...");
}

}  // namespace
}  // namespace zorvane
