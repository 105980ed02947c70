// What a remote user may send to the device host's adb server, and which
// device lines may come back. Every allowed request is written out in full
// from the shared serial and looked up whole, so nothing depends on how the
// server would read a serial.

#include <algorithm>
#include <array>
#include <map>

#include "sharing/scope_guard.hpp"

namespace zorvane {
namespace {

using Table = std::map<std::string, RequestDecision, std::less<>>;

// A question about one device. Once the serial names the device, the
// transport word of a wait becomes "any": a device connected over TCP is
// never "usb", and the serial already says which device is meant.
struct DeviceQuery {
  std::string text;
  std::string pinned;
  AnswerShape answer;
};

std::vector<DeviceQuery> device_queries() {
  std::vector<DeviceQuery> queries;
  for (const char* query : {"features", "get-state", "get-serialno", "get-devpath"})
    queries.push_back({query, query, AnswerShape::payload});
  for (const char* state : {"device", "recovery", "rescue", "sideload", "bootloader", "disconnect"}) {
    const std::string pinned = std::string("wait-for-any-") + state;
    for (const char* transport : {"any", "usb", "local"})
      queries.push_back({std::string("wait-for-") + transport + "-" + state, pinned, AnswerShape::wait_for});
  }
  return queries;
}

void add(Table& table, std::string request, std::string sent, AnswerShape answer) {
  table.emplace(std::move(request), RequestDecision{RequestDecision::Verdict::forward, std::move(sent), answer});
}

Table allowed_requests(std::string_view serial_view) {
  const std::string serial(serial_view);
  const std::string transport = "host:transport:" + serial;
  const std::string tport = "host:tport:serial:" + serial;
  const std::string pinned = "host-serial:" + serial + ":";
  Table table;
  for (const char* request : {"host:version", "host:host-features"}) add(table, request, request, AnswerShape::payload);
  for (const char* request : {"host:devices", "host:devices-l"}) add(table, request, request, AnswerShape::devices);
  for (const char* request : {"host:track-devices", "host:track-devices-l"})
    add(table, request, request, AnswerShape::track);
  add(table, transport, transport, AnswerShape::transport);
  add(table, tport, tport, AnswerShape::tport);
  for (const char* kind : {"any", "usb", "local"}) {
    add(table, std::string("host:transport-") + kind, transport, AnswerShape::transport);
    add(table, std::string("host:tport:") + kind, tport, AnswerShape::tport);
  }
  for (const DeviceQuery& query : device_queries()) {
    add(table, pinned + query.text, pinned + query.text, query.answer);
    for (const char* prefix : {"host:", "host-usb:", "host-local:"})
      add(table, prefix + query.text, pinned + query.pinned, query.answer);
  }
  return table;
}

// The requests that name the shared device by a transport id written `id`.
Table requests_by_id(std::string_view serial_view, std::string_view id_view) {
  const std::string serial(serial_view);
  const std::string id(id_view);
  const std::string pinned = "host-serial:" + serial + ":";
  Table table;
  add(table, "host:transport-id:" + id, "host:transport:" + serial, AnswerShape::transport);
  add(table, "host:tport:id:" + id, "host:tport:serial:" + serial, AnswerShape::tport);
  for (const DeviceQuery& query : device_queries())
    add(table, "host-transport-id:" + id + ":" + query.text, pinned + query.pinned, query.answer);
  return table;
}

// The id a request would name, written as a transport id is (decimal, no
// leading zero), when it starts like one of requests_by_id's.
std::optional<std::string_view> id_named_in(std::string_view request) {
  constexpr std::array<std::string_view, 3> prefixes = {"host:transport-id:", "host:tport:id:", "host-transport-id:"};
  constexpr std::size_t MAX_DIGITS = 20;  // 2^64 - 1
  for (const std::string_view prefix : prefixes) {
    if (!request.starts_with(prefix)) continue;
    const std::string_view rest = request.substr(prefix.size());
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0 || digits > MAX_DIGITS || (digits > 1 && rest[0] == '0')) return std::nullopt;
    return rest.substr(0, digits);
  }
  return std::nullopt;
}

}  // namespace

RequestDecision decide_host_request(std::string_view request, std::string_view serial,
                                    std::optional<std::uint64_t> transport_id) {
  const Table allowed = allowed_requests(serial);
  if (const auto found = allowed.find(request); found != allowed.end()) return found->second;
  if (transport_id) {
    const Table by_id = requests_by_id(serial, std::to_string(*transport_id));
    if (const auto found = by_id.find(request); found != by_id.end()) return found->second;
  } else if (const auto id = id_named_in(request); id && requests_by_id(serial, *id).contains(request)) {
    return {RequestDecision::Verdict::need_transport_id, {}, AnswerShape::payload};
  }
  return {};
}

RequestDecision decide_device_service(std::string_view request) {
  // Every reverse: service works on the device host's side of the link (its
  // own ports, the owner's own reverses); tcpip: opens the device to the
  // device host's network.
  if (request.starts_with("reverse:") || request.starts_with("tcpip:")) return {};
  return {RequestDecision::Verdict::forward, std::string(request), AnswerShape::service};
}

std::string keep_device_lines(std::string_view listing, std::string_view serial) {
  std::string kept;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view line = end == std::string_view::npos ? listing : listing.substr(0, end + 1);
    listing.remove_prefix(line.size());
    if (line.substr(0, line.find_first_of(" \t\n")) == serial) kept.append(line);
  }
  return kept;
}

}  // namespace zorvane
