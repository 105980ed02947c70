#pragma once
// Talking to the running program's control server the way any client could:
// raw HTTP over a plain socket, so that every header is ours to choose, and
// reading the state back from the page it serves.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0: no status line came back
  std::string head;
  std::string body;
};

// Connects to 127.0.0.1:`port`, sends `raw`, reads until the server closes.
HttpReply exchange(const std::string& raw, unsigned short port = 8765,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A request with Host 127.0.0.1:8765 (unless `headers` names one),
// Connection: close and, when there is a body or the method is POST,
// Content-Length.
std::string request_text(const std::string& method, const std::string& target, const std::string& body = "",
                         const Headers& headers = {});

HttpReply send_request(const std::string& method, const std::string& target, const std::string& body = "",
                       const Headers& headers = {});

// What a page shows, unescaped.
struct PageView {
  bool is_page = false;  // the control page, not some other answer
  std::string token;
  std::string status;
  std::string result;
  std::string relay_address;
  std::string relay_pin;
  std::vector<std::string> serials;
  // Client mode's remote devices, in the page's order.
  struct Remote {
    int number = 0;
    std::string state;
    std::string address;  // in the user's own adb; empty until joined
  };
  std::vector<Remote> remotes;
  std::vector<std::string> log;  // messages, without the "time | " part
};

PageView read_page(const std::string& body);

// GET / and read it.
PageView current_page();

// Polls the page until one log message equals `message`.
bool wait_for_page_log(const std::string& message, std::chrono::milliseconds timeout);

// Polls the page, every `pace`, until a log message starts with `prefix`
// followed by a number, and gives that number; 0 when none came in time.
unsigned long number_in_page_log(const std::string& prefix, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds pace);

// One raw connection to the control server, held open by the test.
struct RawConnection {
  int fd = -1;  // -1 when the connection was refused
  explicit RawConnection(unsigned short port = 8765);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool send_text(const std::string& text) const;
  // Reads what has arrived; false once the server has closed (or reset) it.
  bool still_open(std::string& received) const;
};

// A listening socket on 127.0.0.1:`port` held by this test process; -1 when
// it cannot be bound.
int hold_port(unsigned short port);

}  // namespace zorvane::test
