// What a remote user may send to the device host's adb server, as one table
// read from the top: the first row whose form a request matches decides it.
// A form is matched whole, with the shared serial put in where it says {S},
// so nothing depends on how the server would read a serial out of a request.

#include <algorithm>
#include <array>
#include <string>

#include "sharing/scope_guard.hpp"

namespace zorvane {
namespace {

// Which requests a row is for.
enum class Asked {
  host,    // a host request: every request before a transport is selected,
           // and one that starts with "host" after it
  device,  // the first request after a transport that is not a host request:
           // a device service, whose bytes then pass untouched
  endpoint,  // such a request on a connection a client's own-adb endpoint
             // marked: that endpoint can take the streams a reverse opens
};

// A form's placeholders; in "sent as" each stands for what the request had
// there. The transport word {T} is moot once the serial names the device, so
// a wait is sent as "any": a device connected over TCP is never "usb".
//   {S}      the shared serial
//   {ID}     its current transport id, in decimal; a request that names one
//            before the guard knows it waits until it does
//   {T}      any | usb | local
//   {STATE}  device | recovery | rescue | sideload | bootloader | disconnect
//   {Q}      features | get-state | get-serialno | get-devpath
//   {*}      anything (last in a form)
struct ScopeRow {
  Asked asked;
  std::string_view form;
  std::string_view sent_as;           // empty: the request as it came
  std::optional<AnswerShape> answer;  // forwarded, with this answer to read; nothing: refused
};

using enum Asked;
using enum AnswerShape;
constexpr std::optional<AnswerShape> REFUSED = std::nullopt;

// clang-format off
constexpr ScopeRow SCOPE_TABLE[] = {
    // asked  form                                          sent as                                  answer
    {host,   "host:version",                                "",                                      payload},
    {host,   "host:host-features",                          "",                                      payload},
    {host,   "host:devices",                                "",                                      devices},
    {host,   "host:devices-l",                              "",                                      devices},
    {host,   "host:track-devices",                          "",                                      track},
    {host,   "host:track-devices-l",                        "",                                      track},
    {host,   "host:transport:{S}",                          "",                                      transport},
    {host,   "host:transport-{T}",                          "host:transport:{S}",                    transport},
    {host,   "host:transport-id:{ID}",                      "host:transport:{S}",                    transport},
    {host,   "host:tport:serial:{S}",                       "",                                      tport},
    {host,   "host:tport:{T}",                              "host:tport:serial:{S}",                 tport},
    {host,   "host:tport:id:{ID}",                          "host:tport:serial:{S}",                 tport},
    {host,   "host-serial:{S}:{Q}",                         "",                                      payload},
    {host,   "host-serial:{S}:wait-for-{T}-{STATE}",        "",                                      wait_for},
    {host,   "host:{Q}",                                    "host-serial:{S}:{Q}",                   payload},
    {host,   "host-usb:{Q}",                                "host-serial:{S}:{Q}",                   payload},
    {host,   "host-local:{Q}",                              "host-serial:{S}:{Q}",                   payload},
    {host,   "host-transport-id:{ID}:{Q}",                  "host-serial:{S}:{Q}",                   payload},
    {host,   "host:wait-for-{T}-{STATE}",                   "host-serial:{S}:wait-for-any-{STATE}",  wait_for},
    {host,   "host-usb:wait-for-{T}-{STATE}",               "host-serial:{S}:wait-for-any-{STATE}",  wait_for},
    {host,   "host-local:wait-for-{T}-{STATE}",             "host-serial:{S}:wait-for-any-{STATE}",  wait_for},
    {host,   "host-transport-id:{ID}:wait-for-{T}-{STATE}", "host-serial:{S}:wait-for-any-{STATE}",  wait_for},
    // Everything else acts on the device host rather than the device: the
    // server (kill, version checks aside), its listeners (forward), other
    // devices and transports, connect, disconnect, pair.
    {host,   "{*}",                                         "",                                      REFUSED},
    // A reverse from an endpoint that can take the device's streams is
    // planned against the device's book of reverses (scope_guard.cpp): the
    // server only ever gets one toward Zorvane's own listener, and a user
    // sees and ends only their own. The forms the server knows, and no
    // other: it aborts on a reverse service it does not know.
    {endpoint, "reverse:forward:{*}",                       "",                                      reverse_forward},
    {endpoint, "reverse:list-forward",                      "",                                      reverse_list},
    {endpoint, "reverse:killforward:{*}",                   "",                                      reverse_kill},
    {endpoint, "reverse:killforward-all",                   "",                                      reverse_kill_all},
    // Any other reverse would work on the device host's side (its own ports,
    // the owner's own reverses); tcpip opens the device to its network.
    {device, "reverse:{*}",                                 "",                                      REFUSED},
    {device, "tcpip:{*}",                                   "",                                      REFUSED},
    {device, "{*}",                                         "",                                      service},
};
// clang-format on

struct Choices {
  std::string_view name;
  std::array<std::string_view, 6> words;  // empty ones end the list
};
constexpr Choices CHOICES[] = {
    {"T", {"any", "usb", "local"}},
    {"STATE", {"device", "recovery", "rescue", "sideload", "bootloader", "disconnect"}},
    {"Q", {"features", "get-state", "get-serialno", "get-devpath"}},
};

// What a request had in each placeholder of the row it matched.
struct Match {
  std::string_view serial;
  std::optional<std::uint64_t> transport_id;
  std::string_view t{}, state{}, q{};
  bool id_unknown = false;  // it names a transport id that the guard does not know yet

  void bind(std::string_view name, std::string_view word) {
    if (name == "T") t = word;
    if (name == "STATE") state = word;
    if (name == "Q") q = word;
  }
  std::string_view bound(std::string_view name) const {
    if (name == "S") return serial;
    if (name == "T") return t;
    if (name == "STATE") return state;
    if (name == "Q") return q;
    return {};
  }
};

// The length of a transport id written as the server writes one (decimal, no
// leading zero, at most 2^64 - 1's 20 digits) at the start of `text`; 0 when
// none is.
std::size_t id_length(std::string_view text) {
  constexpr std::size_t MAX_DIGITS = 20;
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > MAX_DIGITS || (digits > 1 && text[0] == '0')) return 0;
  return digits;
}

// Whether `request` is `form` whole, noting in `match` what stood in each
// placeholder.
bool matches(std::string_view form, std::string_view request, Match& match) {
  const std::size_t open = form.find('{');
  const std::string_view literal = form.substr(0, open);
  if (!request.starts_with(literal)) return false;
  request.remove_prefix(literal.size());
  if (open == std::string_view::npos) return request.empty();
  const std::size_t close = form.find('}', open);
  const std::string_view name = form.substr(open + 1, close - open - 1);
  const std::string_view rest = form.substr(close + 1);
  if (name == "*") return true;
  if (name == "S") return request.starts_with(match.serial) && matches(rest, request.substr(match.serial.size()), match);
  if (name == "ID") {
    if (match.transport_id) {
      const std::string id = std::to_string(*match.transport_id);
      return request.starts_with(id) && matches(rest, request.substr(id.size()), match);
    }
    const std::size_t digits = id_length(request);
    if (digits == 0 || !matches(rest, request.substr(digits), match)) return false;
    match.id_unknown = true;
    return true;
  }
  for (const Choices& choices : CHOICES) {
    if (choices.name != name) continue;
    for (const std::string_view word : choices.words) {
      if (word.empty()) break;
      if (request.starts_with(word) && matches(rest, request.substr(word.size()), match)) {
        match.bind(name, word);
        return true;
      }
    }
  }
  return false;
}

// `sent_as` with each placeholder replaced by what the request had there.
std::string fill_in(std::string_view sent_as, const Match& match) {
  std::string out;
  while (!sent_as.empty()) {
    const std::size_t open = sent_as.find('{');
    out += sent_as.substr(0, open);
    if (open == std::string_view::npos) break;
    const std::size_t close = sent_as.find('}', open);
    const std::string_view name = sent_as.substr(open + 1, close - open - 1);
    out += match.bound(name);
    sent_as.remove_prefix(close + 1);
  }
  return out;
}

RequestDecision decide(Asked asked, std::string_view request, std::string_view serial,
                       std::optional<std::uint64_t> transport_id) {
  for (const ScopeRow& row : SCOPE_TABLE) {
    // A marked connection's device service may also match the rows of any
    // device service.
    if (row.asked != asked && !(asked == endpoint && row.asked == device)) continue;
    Match match{.serial = serial, .transport_id = transport_id};
    if (!matches(row.form, request, match)) continue;
    if (!row.answer) return {};
    if (match.id_unknown) return {RequestDecision::Verdict::need_transport_id, {}, AnswerShape::payload};
    std::string sent = row.sent_as.empty() ? std::string(request) : fill_in(row.sent_as, match);
    return {RequestDecision::Verdict::forward, std::move(sent), *row.answer};
  }
  return {};
}

}  // namespace

RequestDecision decide_host_request(std::string_view request, std::string_view serial,
                                    std::optional<std::uint64_t> transport_id) {
  return decide(Asked::host, request, serial, transport_id);
}

RequestDecision decide_device_service(std::string_view request, bool from_endpoint) {
  return decide(from_endpoint ? Asked::endpoint : Asked::device, request, {}, std::nullopt);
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
