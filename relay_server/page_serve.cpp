// The device page over plain HTTPS: GET shows the form, POST lists the
// devices of the token posted. The token comes only in the body, and only a
// short hash of a listed one reaches the log.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include "relay_server/device_page.hpp"
#include "relay_kit/event_line.hpp"
#include "relay_kit/query.hpp"
#include "relay_server/relay.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;

namespace {

std::vector<PageDevice> devices_of(Relay& relay, const TokenDigest& token) {
  std::lock_guard hold(relay.lock);
  std::vector<PageDevice> list;
  for (const PortEntry& entry : relay.ports.entries())
    if (entry.key.token == token)
      list.push_back({entry.key.device_id, entry.port, relay.devices.agent(entry.key).has_value()});
  return list;
}

}  // namespace

asio::awaitable<bool> serve_page(Relay& relay, kit::ServerConnection& connection, std::uint64_t id,
                                 const std::string& address, const kit::HttpRequest& request) {
  kit::HttpAnswer answer;
  answer.keep_alive = request.keep_alive;
  answer.head = request.method == "HEAD";
  answer.headers = device_page_headers();
  nlohmann::json event = {{"event", "answered"}, {"id", id}, {"method", request.method}, {"address", address}};
  const bool get = request.method == "GET" || answer.head;
  if (kit::target_path(request.target) != "/") {
    answer.status = 404;
  } else if (get) {
    answer.content_type = "text/html; charset=utf-8";
    answer.body = render_device_page(PageResult::form_only);
  } else if (request.method == "POST") {
    answer.content_type = "text/html; charset=utf-8";
    const auto token = form_token(request.body);
    const auto digest = token ? relay.tokens.find(*token) : std::nullopt;
    // A grant's code shows its one device and nothing of the owner's others.
    std::optional<Grant> grant;
    std::vector<PageDevice> devices;
    if (token && !digest) {
      std::lock_guard hold(relay.lock);
      grant = relay.grants.find(token_digest(*token), unix_now());
      if (grant && grant->state == GrantState::live)
        if (const auto port = relay.ports.port_of(grant->key))
          devices.push_back({grant->key.device_id, *port, relay.devices.agent(grant->key).has_value()});
    }
    if (grant && grant->state == GrantState::live) {
      answer.body = render_device_page(PageResult::devices, devices);
      event["grant"] = grant->id();
      event["devices"] = devices.size();
    } else if (digest) {
      devices = devices_of(relay, *digest);
      answer.body = render_device_page(PageResult::devices, devices);
      event["token"] = short_hash(*digest);
      event["devices"] = devices.size();
    } else {
      // A wrong token here counts as one at an upgrade: the page must not be
      // a faster way to guess.
      answer.status = 401;
      answer.body = render_device_page(PageResult::refused);
      bool slow = false;
      {
        std::lock_guard hold(relay.lock);
        slow = relay.addresses.token_failed(address, std::chrono::steady_clock::now());
      }
      event["slowed"] = slow;
      if (slow) co_await pause_for_token_failure();
    }
  } else {
    answer.status = 405;
    answer.headers.emplace_back("Allow", "GET, HEAD, POST");
  }
  event["status"] = answer.status;
  kit::emit_event(event);
  const bool sent = co_await kit::server_answer(connection, answer);
  co_return sent;
}

}  // namespace zorvane::relay_server
