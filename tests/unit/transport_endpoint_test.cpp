// The pieces of the local device endpoint that do no I/O: the transport's
// message framing, the banner built from a remote device's properties, the
// per-stream flow control, and what the device host's tracking connection
// says of the shared device.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "adb/device_banner.hpp"
#include "adb/transport_message.hpp"
#include "remote/device_watch.hpp"
#include "remote/stream_flow.hpp"
#include "wire/adb_host.hpp"

namespace zorvane {
namespace {

std::array<char, transport::HEADER_BYTES> head_of(const std::string& message) {
  std::array<char, transport::HEADER_BYTES> head{};
  std::copy_n(message.begin(), head.size(), head.begin());
  return head;
}

TEST(TransportMessage, EncodesAsTheServerReadsIt) {
  // A WRTE of "hi" from stream 1 to 7: words little-endian, the checksum the
  // byte sum, the magic the command's complement.
  const std::string message = encode_transport_message(transport::WRTE, 1, 7, "hi");
  const std::string expected = std::string("WRTE") + std::string("\1\0\0\0", 4) + std::string("\7\0\0\0", 4) +
                               std::string("\2\0\0\0", 4) + std::string("\xd1\0\0\0", 4) +
                               std::string("\xa8\xad\xab\xba", 4) + "hi";
  EXPECT_EQ(message, expected);

  const auto header = decode_transport_header(head_of(encode_transport_message(transport::CNXN, transport::VERSION,
                                                                               transport::MAX_PAYLOAD, "device::")));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->command, transport::CNXN);
  EXPECT_EQ(header->arg0, 0x01000001u);
  EXPECT_EQ(header->arg1, 1024u * 1024u);
  EXPECT_EQ(header->data_length, 8u);

  std::string broken = encode_transport_message(transport::OKAY, 1, 2);
  broken[20] ^= 1;  // the magic word no longer matches
  EXPECT_FALSE(decode_transport_header(head_of(broken)));
}

TEST(DeviceBanner, PropertiesAndCarriedFeatures) {
  const std::string getprop =
      "[ro.build.version.sdk]: [30]\r\n"
      "[ro.product.device]: [walleye]\r\n"
      "[ro.product.model]: [Pixel 2: [test]]\n"
      "garbage line\n"
      "[ro.product.name]: [walleye]";
  const auto properties = parse_getprop(getprop);
  EXPECT_EQ(properties.at("ro.product.model"), "Pixel 2: [test]");
  EXPECT_EQ(properties.at("ro.build.version.sdk"), "30");
  EXPECT_EQ(properties.size(), 4u);

  const auto features = split_features("shell_v2,cmd,delayed_ack,stat_v2,,sendrecv_v2_lz4\n");
  EXPECT_EQ(features, (std::vector<std::string>{"shell_v2", "cmd", "delayed_ack", "stat_v2", "sendrecv_v2_lz4"}));
  // delayed_ack would let the server keep several writes in flight per
  // stream: the endpoint does not speak it, so it is not announced.
  EXPECT_EQ(device_banner(properties, features),
            "device::ro.product.name=walleye;ro.product.model=Pixel 2: [test];ro.product.device=walleye;"
            "features=shell_v2,cmd,stat_v2,sendrecv_v2_lz4");
  EXPECT_EQ(device_banner({}, {}), "device::ro.product.name=;ro.product.model=;ro.product.device=;features=");
}

// The local server's writes are acknowledged at once while the queue toward
// the relay has room; the one that fills it waits until enough has gone.
TEST(StreamFlow, OkayOnceQueuedWithinTheBound) {
  StreamFlow flow;
  constexpr std::size_t WRITE = 256 * 1024;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(local_write_queued(flow, WRITE)) << i;
  EXPECT_EQ(flow.queued_for_relay, STREAM_BUFFER_BYTES);
  EXPECT_FALSE(local_write_queued(flow, WRITE));  // full: this one's OKAY waits
  EXPECT_TRUE(flow.okay_owed);
  EXPECT_FALSE(relay_sent(flow, WRITE));  // down to the bound, not below it
  EXPECT_TRUE(relay_sent(flow, 1));       // below it: the OKAY goes now
  EXPECT_FALSE(flow.okay_owed);
  EXPECT_FALSE(relay_sent(flow, WRITE));  // nothing owed any more
  EXPECT_EQ(flow.queued_for_relay, 3 * WRITE - 1);
}

// The watch's bytes, whole or one at a time: one verdict per listing, and
// the end of reading at a FAIL or at bytes that are not a listing.
TEST(WatchReader, OneVerdictPerListing) {
  using wire::frame_host_request;
  const std::string S = "emulator-5554";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<bool> listings;
    std::string failure;
  } cases[] = {
      {"ready", "OKAY" + frame_host_request(S + "\tdevice product:p model:M\n"), {true}, ""},
      {"gone, offline, back", "OKAY0000" + frame_host_request(S + "\toffline\n") + frame_host_request(S + "\tdevice\n"),
       {false, false, true}, ""},
      {"another serial that starts the same", "OKAY" + frame_host_request(S + "0\tdevice\n"), {false}, ""},
      {"a listing still arriving", "OKAY" + frame_host_request(S + "\tdevice\n").substr(0, 9), {}, ""},
      {"the relay's FAIL", "FAIL0013device host offline", {}, "device host offline"},
      {"not adb at all", "HTTP/1.1 400", {}, "the device host's answer was not adb's"},
      {"a length that is not hex", "OKAYzz01", {}, "the device host's device list was not adb's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchReader whole(S);
    const WatchNews news = whole.feed(c.bytes);
    EXPECT_EQ(news.listings, c.listings);
    EXPECT_EQ(news.failure, c.failure);

    WatchReader bytewise(S);
    std::vector<bool> listings;
    std::string failure;
    for (const char byte : c.bytes) {
      const WatchNews some = bytewise.feed(std::string(1, byte));
      listings.insert(listings.end(), some.listings.begin(), some.listings.end());
      if (!some.failure.empty()) failure = some.failure;
    }
    EXPECT_EQ(listings, c.listings);
    EXPECT_EQ(failure, c.failure);
  }
}

}  // namespace
}  // namespace zorvane
