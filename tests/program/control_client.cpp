#include "program/control_client.hpp"

#include "support/page_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/ports.hpp"
#include "support/wait.hpp"

namespace zorvane::test {
namespace {

struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The text between the markers, or empty when either is missing.
std::string field(const std::string& text, const std::string& before, const std::string& after,
                  std::size_t from = 0) {
  return between(text, before, after, from).value_or("");
}

bool has_header(const Headers& headers, const std::string& name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
}

}  // namespace

HttpReply exchange(const std::string& raw, unsigned short port, std::chrono::milliseconds timeout) {
  Socket s;
  const sockaddr_in address = test::loopback_address(port);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  for (std::size_t sent = 0; sent < raw.size();) {
    const ssize_t n = ::send(s.fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read it all
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  HttpReply parsed;
  const auto end_of_head = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12 || end_of_head == std::string::npos) return parsed;
  parsed.status = std::atoi(reply.c_str() + 9);
  parsed.head = reply.substr(0, end_of_head);
  parsed.body = reply.substr(end_of_head + 4);
  return parsed;
}

std::string request_text(const std::string& method, const std::string& target, const std::string& body,
                         const Headers& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (!has_header(headers, "Host")) text += "Host: 127.0.0.1:8765\r\n";
  text += "Connection: close\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + body;
}

HttpReply send_request(const std::string& method, const std::string& target, const std::string& body,
                       const Headers& headers) {
  return exchange(request_text(method, target, body, headers));
}

PageView read_page(const std::string& body) {
  PageView view;
  view.is_page = body.find(R"(placeholder="ACCESS_TOKEN")") != std::string::npos;
  view.token = test::unescape(field(body, R"(<input id="token" type="password" value=")", "\""));
  view.status = test::unescape(field(body, R"(<i class="dot"></i>)", "</span>"));
  view.result = test::unescape(field(body, R"(<div class="result" id="result">)", "</div>"));
  view.relay_address = test::unescape(field(body, R"(<input id="relayAddress" value=")", "\""));
  view.relay_pin = test::unescape(field(body, R"(<input id="relayPin" value=")", "\""));
  const std::string devices = field(body, R"(<div id="devs">)", "</div>\n    <div class=\"row\"");
  for (std::size_t at = devices.find("<strong>"); at != std::string::npos; at = devices.find("<strong>", at + 1))
    view.serials.push_back(test::unescape(field(devices, "<strong>", "</strong>", at)));
  const std::string remotes = field(body, R"(<div id="remotes">)", "\n");
  for (std::size_t at = remotes.find("<div class=remote "); at != std::string::npos;
       at = remotes.find("<div class=remote ", at + 1)) {
    const std::string number = field(remotes, "data-device=\"", "\"", at);
    view.remotes.push_back({.number = number.empty() ? 0 : std::stoi(number),
                            .state = test::unescape(field(remotes, "data-state=\"", "\"", at)),
                            .address = test::unescape(field(remotes, "data-address=\"", "\"", at))});
  }
  const std::string log = test::unescape(field(body, R"(<div class="log" id="log">)", "</div>"));
  for (std::size_t start = 0; !log.empty() && start <= log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const auto bar = line.find(" | ");
    view.log.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
    start = end + 1;
  }
  return view;
}

PageView current_page() { return read_page(send_request("GET", "/").body); }

bool wait_for_page_log(const std::string& message, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        const PageView page = current_page();
        return std::find(page.log.begin(), page.log.end(), message) != page.log.end();
      },
      timeout);
}

unsigned long number_in_page_log(const std::string& prefix, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds pace) {
  unsigned long number = 0;
  wait_until(
      [&] {
        for (const std::string& message : current_page().log)
          if (message.starts_with(prefix) && message.size() > prefix.size())
            number = std::strtoul(message.c_str() + prefix.size(), nullptr, 10);
        return number != 0;
      },
      timeout, pace);
  return number;
}

RawConnection::RawConnection(unsigned short port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in address = test::loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd >= 0) ::close(fd);
}

bool RawConnection::send_text(const std::string& text) const {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool RawConnection::still_open(std::string& received) const {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

int hold_port(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = test::loopback_address(port);
  // Connections of an earlier program on this port may still linger in
  // TIME_WAIT; that must not keep the port from us.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zorvane::test
