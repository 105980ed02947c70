// Any conversation through the scope guard: client bytes and server bytes,
// interleaved and cut as the input says. Whatever they are:
// - every request the server gets before a device service opens is one that
//   the shared device allows, written out here on its own from the serial;
//   a device service comes only right after a transport and is never a
//   reverse: or tcpip: one; nothing follows a track-devices request;
// - the same conversation fed one byte at a time gives the same bytes both
//   ways, the same refusals and the same close;
// - once raw, bytes pass unchanged.
//
// Input: one byte of settings (bit 0-1: the transport id 7 known from the
// start, learnt when asked, or not to be had; bit 2: which serial), then
// records of one header byte (bit 0: from the server; the rest: a length up
// to 127) and that many bytes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "sharing/scope_guard.hpp"

namespace {

constexpr std::uint64_t TRANSPORT_ID = 7;

enum class IdKnowledge { from_start, when_asked, unavailable };

struct Piece {
  bool from_server;
  std::string_view bytes;
};

struct Totals {
  std::string to_server;
  std::string to_client;
  std::vector<std::string> refused;
  bool close = false;
  bool raw = false;
  bool operator==(const Totals&) const = default;
};

void add(Totals& totals, const zorvane::GuardOutput& out) {
  totals.to_server += out.to_server;
  totals.to_client += out.to_client;
  totals.refused.insert(totals.refused.end(), out.refused.begin(), out.refused.end());
}

// Feeds one piece as the caller would: learns the id when asked, and stops at close.
void feed(zorvane::ScopeGuard& guard, IdKnowledge ids, const Piece& piece, Totals& totals) {
  const bool was_raw = guard.raw();
  zorvane::GuardOutput out = piece.from_server ? guard.from_server(piece.bytes) : guard.from_client(piece.bytes);
  if (was_raw) {
    FUZZ_CHECK((piece.from_server ? out.to_client : out.to_server) == piece.bytes);
    FUZZ_CHECK((piece.from_server ? out.to_server : out.to_client).empty());
    FUZZ_CHECK(out.refused.empty() && !out.close && !out.need_transport_id);
  }
  // A server's answer to a transport frees the requests held behind it, and
  // one of those may need the transport id: the caller learns it either way.
  while (out.need_transport_id && !out.close) {
    FUZZ_CHECK(ids != IdKnowledge::from_start);
    add(totals, out);
    if (ids == IdKnowledge::when_asked) {
      guard.set_transport_id(TRANSPORT_ID);
    } else {
      guard.transport_id_unavailable();
    }
    out = guard.from_client("");
    FUZZ_CHECK(!out.need_transport_id);
  }
  add(totals, out);
  totals.close = totals.close || out.close;
}

Totals converse(const std::string& serial, IdKnowledge ids, const std::vector<Piece>& pieces, bool byte_by_byte) {
  zorvane::ScopeGuard guard(serial);
  if (ids == IdKnowledge::from_start) guard.set_transport_id(TRANSPORT_ID);
  Totals totals;
  for (const Piece& piece : pieces) {
    if (!byte_by_byte || piece.bytes.empty()) {
      feed(guard, ids, piece, totals);
    } else {
      for (std::size_t i = 0; i < piece.bytes.size() && !totals.close; ++i)
        feed(guard, ids, {piece.from_server, piece.bytes.substr(i, 1)}, totals);
    }
    if (totals.close) break;
  }
  totals.raw = guard.raw();
  return totals;
}

std::set<std::string> allowed_requests(const std::string& serial) {
  std::set<std::string> allowed = {
      "host:version",
      "host:host-features",
      "host:devices",
      "host:devices-l",
      "host:track-devices",
      "host:track-devices-l",
      "host:transport:" + serial,
      "host:tport:serial:" + serial,
  };
  const std::string pinned = "host-serial:" + serial + ":";
  for (const char* query : {"features", "get-state", "get-serialno", "get-devpath"}) allowed.insert(pinned + query);
  for (const char* transport : {"any", "usb", "local"})
    for (const char* state : {"device", "recovery", "rescue", "sideload", "bootloader", "disconnect"})
      allowed.insert(pinned + "wait-for-" + transport + "-" + state);
  return allowed;
}

std::optional<std::size_t> lower_hex_length(std::string_view digits) {
  std::size_t length = 0;
  for (const char c : digits) {
    const bool digit = c >= '0' && c <= '9';
    FUZZ_CHECK(digit || (c >= 'a' && c <= 'f'));
    length = length * 16 + static_cast<std::size_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return length;
}

// Reads what the server got the way the server would.
void check_server_side(const std::string& serial, std::string_view sent) {
  const std::set<std::string> allowed = allowed_requests(serial);
  bool transport = false;
  while (!sent.empty()) {
    FUZZ_CHECK(sent.size() >= 4);
    const std::size_t length = *lower_hex_length(sent.substr(0, 4));
    FUZZ_CHECK(length > 0 && sent.size() >= 4 + length);
    const std::string request(sent.substr(4, length));
    sent.remove_prefix(4 + length);
    if (transport && !request.starts_with("host")) {
      FUZZ_CHECK(!request.starts_with("reverse:") && !request.starts_with("tcpip:"));
      return;  // a device service: what follows is its own
    }
    FUZZ_CHECK(allowed.contains(request));
    if (request.starts_with("host:transport:") || request.starts_with("host:tport:")) transport = true;
    if (request.starts_with("host:track-devices")) FUZZ_CHECK(sent.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const IdKnowledge ids = static_cast<IdKnowledge>(std::min(data[0] & 3, 2));
  const std::string serial = (data[0] & 4) ? "emulator-5554" : "127.0.0.1:40001";
  std::vector<Piece> pieces;
  for (std::size_t at = 1; at < size;) {
    const std::uint8_t header = data[at++];
    const std::size_t length = std::min<std::size_t>(header >> 1, size - at);
    pieces.push_back({(header & 1) != 0, std::string_view(reinterpret_cast<const char*>(data) + at, length)});
    at += length;
  }

  const Totals whole = converse(serial, ids, pieces, false);
  check_server_side(serial, whole.to_server);
  FUZZ_CHECK(whole.refused.size() <= 1);
  FUZZ_CHECK(!(whole.raw && whole.close));
  FUZZ_CHECK(converse(serial, ids, pieces, true) == whole);
  return 0;
}
