#pragma once
// Bytes waiting to go on, kept as the pieces they came in. Taking from the
// front moves a whole piece out when it fits, and otherwise copies only
// what is taken: a megabyte queued behind a few bytes is never copied to
// drop them. Pure.

#include <cstddef>
#include <deque>
#include <string>

namespace zorvane {

class ByteQueue {
 public:
  void push(std::string bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    pieces_.push_back(std::move(bytes));
  }

  // Up to `limit` bytes from the front, in order, joined.
  std::string take(std::size_t limit) {
    std::string out;
    while (!pieces_.empty() && out.size() < limit) {
      std::string& front = pieces_.front();
      const std::size_t available = front.size() - offset_;
      const std::size_t wanted = limit - out.size();
      if (out.empty() && offset_ == 0 && available <= wanted) {
        out = std::move(front);
        pieces_.pop_front();
        continue;
      }
      const std::size_t count = available < wanted ? available : wanted;
      out.append(front, offset_, count);
      offset_ += count;
      if (offset_ == front.size()) {
        pieces_.pop_front();
        offset_ = 0;
      }
    }
    size_ -= out.size();
    return out;
  }

  void clear() {
    pieces_.clear();
    offset_ = 0;
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::deque<std::string> pieces_;
  std::size_t offset_ = 0;  // bytes of the front piece already taken
  std::size_t size_ = 0;
};

}  // namespace zorvane
