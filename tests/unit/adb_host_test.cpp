// The adb host protocol's framing: answers read as they arrive, and the
// length-prefixed stream of `adb track-devices -l`, cut the ways reads from a
// pipe cut it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wire/adb_host.hpp"
#include "wire/track_blocks.hpp"

namespace zorvane::wire {
namespace {

// What a reader gets from `reads`, handed over one at a time the way the
// tracker does: what a split leaves unconsumed goes in front of the next read.
struct Followed {
  // The listings from every read, in the order they were split out.
  std::vector<std::string> listings;
  // Bytes not yet consumed; this is what the next read is appended to.
  std::string left;
  // Once set, later reads are not fed in, and left keeps the rest.
  bool malformed = false;
};

Followed follow(const std::vector<std::string>& reads) {
  Followed out;
  for (const std::string& read : reads) {
    // The whole buffer is split again each time, and the consumed bytes are removed only after the
    // listings are taken.
    out.left += read;
    const TrackBlocks blocks = split_track_blocks(out.left);
    out.listings.insert(out.listings.end(), blocks.listings.begin(), blocks.listings.end());
    out.left.erase(0, blocks.consumed);
    if (blocks.malformed) {
      out.malformed = true;
      break;
    }
  }
  return out;
}

const std::string DEVICE = "127.0.0.1:40915        device product:fake model:FakeDevice device:fake transport_id:1\n";

std::string block(const std::string& listing) {
  char length[8];
  // The length is four lowercase hex digits, so a 10-byte listing gets "000a". The buffer has room
  // for longer output plus the NUL.
  std::snprintf(length, sizeof length, "%04zx", listing.size());
  return length + listing;
}

std::vector<std::string> bytes(const std::string& text) {
  std::vector<std::string> reads;
  // Single-byte reads are the finest cut a pipe can produce.
  for (const char byte : text) reads.emplace_back(1, byte);
  return reads;
}

TEST(HostAnswer, ReadAsBytesArrive) {
  using S = HostAnswer::Status;
  using B = HostAnswerBody;
  // After OKAY come eight little-endian id bytes, which here read as 7. Consumed is 12, so a
  // trailing OKAY is left.
  const std::string id_7 = std::string("OKAY\x07\0\0\0\0\0\0\0", 12);
  // Read little-endian, bytes 01 02 03 04 05 06 07 88 give 0x8807060504030201, which shows that
  // the top byte is not sign-extended.
  const std::string id_big = std::string("OKAY\x01\x02\x03\x04\x05\x06\x07\x88", 12);
  const struct {
    std::string bytes;
    B body;
    S status;
    std::string text;
    std::uint64_t transport_id;
    // The bytes the answer took. For "OKAY0003abcOKAY" that is 4+4+3 = 11, and for an incomplete
    // or garbage answer it is 0.
    std::size_t consumed;
  } cases[] = {
      {"OKA", B::none, S::incomplete, "", 0, 0},
      {"OKAYOKAY", B::none, S::okay, "", 0, 4},
      {"OKAY0003ab", B::payload, S::incomplete, "", 0, 0},
      {"OKAY0003abcOKAY", B::payload, S::okay, "abc", 0, 11},
      {"OKAY000A0123456789", B::payload, S::okay, "0123456789", 0, 18},
      {"FAIL0004gone", B::none, S::fail, "gone", 0, 12},
      {"FAIL0004go", B::payload, S::incomplete, "", 0, 0},
      {"FAIL0004gone", B::transport_id, S::fail, "gone", 0, 12},
      {"FAILzzzz", B::none, S::garbage, "", 0, 0},
      {"OKAYzzzz", B::payload, S::garbage, "", 0, 0},
      {"WHAT", B::none, S::garbage, "", 0, 0},
      {id_7.substr(0, 11), B::transport_id, S::incomplete, "", 0, 0},
      {id_7 + "OKAY", B::transport_id, S::okay, "", 7, 12},
      {id_big, B::transport_id, S::okay, "", 0x8807060504030201, 12},
  };
  for (const auto& c : cases) {
    // The same bytes can read differently depending on the expected body. "FAIL0004go" waits for
    // its text when a payload is expected.
    const HostAnswer answer = read_host_answer(c.bytes, c.body);
    EXPECT_EQ(answer.status, c.status) << c.bytes;
    EXPECT_EQ(answer.text, c.text) << c.bytes;
    EXPECT_EQ(answer.transport_id, c.transport_id) << c.bytes;
    EXPECT_EQ(answer.consumed, c.consumed) << c.bytes;
  }
}

TEST(TrackBlocks, SplitsTheStreamWhereverReadsCutIt) {
  const std::string one = block(DEVICE);
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> listings;
    std::string left;
    // Set when a length field is not hex. Everything from that point stays in left.
    bool malformed;
  } cases[] = {
      {"no devices", {"0000"}, {""}, "", false},
      {"one whole block", {one}, {DEVICE}, "", false},
      {"the first list, then a change, in one read", {"0000" + one}, {"", DEVICE}, "", false},
      {"only part of the length yet", {"00"}, {}, "00", false},
      {"the length cut in two, then the rest", {"00", one.substr(2)}, {DEVICE}, "", false},
      {"the length cut in three", {one.substr(0, 1), one.substr(1, 2), one.substr(3)}, {DEVICE}, "", false},
      {"the listing cut in two", {one.substr(0, 20), one.substr(20)}, {DEVICE}, "", false},
      {"byte by byte", bytes("0000" + one), {"", DEVICE}, "", false},
      {"a block still arriving stays", {one + "00"}, {DEVICE}, "00", false},
      {"a listing not yet complete is not handed on", {one.substr(0, one.size() - 1)}, {}, one.substr(0, one.size() - 1), false},
      {"upper-case hex", {"000A0123456789"}, {"0123456789"}, "", false},
      {"a long listing (a hundred devices)", {block(std::string(0x2a31, 'x'))}, {std::string(0x2a31, 'x')}, "", false},
      {"not a length: nothing more is read", {"* daemon not running\n" + one}, {}, "* daemon not running\n" + one, true},
      {"garbage after good blocks", {one + "zz00" + one}, {DEVICE}, "zz00" + one, true},
      {"nothing yet", {""}, {}, "", false},
  };
  for (const auto& c : cases) {
    // Each case runs through follow, so a case with several reads exercises carrying the leftover
    // into the next read.
    const Followed got = follow(c.reads);
    EXPECT_EQ(got.listings, c.listings) << c.name;
    EXPECT_EQ(got.left, c.left) << c.name;
    EXPECT_EQ(got.malformed, c.malformed) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::wire
