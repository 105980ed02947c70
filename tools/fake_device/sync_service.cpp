// "sync:": the file service, version 1 (STAT, LIST, SEND, RECV, QUIT). Each
// request is an id and a little-endian length, then that many bytes; the
// host's stream may split a request anywhere, so input is parsed as it comes.
// Like a device, the service ends the stream after any FAIL.

#include <algorithm>
#include <optional>

#include "fake_device/service.hpp"

namespace zorvane::fake_device {
namespace {

// The sync protocol's limits: a path, and one DATA chunk either way.
constexpr std::uint32_t MAX_PATH_LENGTH = 1024;
constexpr std::uint32_t MAX_DATA_CHUNK = 64 * 1024;
// Replies wait in memory up to this much before input is held back.
constexpr std::size_t REPLY_LIMIT = 256 * 1024;

void put_word(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_word(std::string_view in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return value;
}

std::uint32_t clamp32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu)); }

class SyncService final : public Service {
 public:
  explicit SyncService(DeviceContext& device) : device_(device) {}

  void input(std::string_view bytes) override {
    in_.append(bytes);
    process();
  }

  bool holding_input() const override { return unread() > 0 && blocked(); }

  void output(std::string& out, std::size_t max) override {
    while (out.size() < max) {
      if (reply_.empty()) {
        if (receiving_) {
          produce_data_chunk();
        } else {
          process();
          if (reply_.empty()) return;
        }
      }
      const std::size_t n = std::min(max - out.size(), reply_.size());
      out.append(reply_, 0, n);
      reply_.erase(0, n);
    }
  }

  bool finished() const override { return over_ && reply_.empty(); }

 private:
  enum class State { request, send_header, send_data };

  std::size_t unread() const { return in_.size() - in_at_; }
  bool blocked() const { return receiving_.has_value() || reply_.size() >= REPLY_LIMIT; }

  void fail(const std::string& message) {
    reply_ += "FAIL";
    put_word(reply_, static_cast<std::uint32_t>(message.size()));
    reply_ += message;
    over_ = true;
    receiving_.reset();
  }

  // Consumes whole requests (and a SEND's data as it arrives) until input runs
  // out or a reply has to go first.
  void process() {
    while (!over_ && !blocked()) {
      if (state_ == State::send_data) {
        const std::size_t n = std::min<std::size_t>(unread(), data_left_);
        if (n == 0) break;
        file_.append(in_, in_at_, n);
        in_at_ += n;
        data_left_ -= static_cast<std::uint32_t>(n);
        if (data_left_ == 0) state_ = State::send_header;
        continue;
      }
      if (unread() < 8) break;
      const std::string_view header(in_.data() + in_at_, 8);
      const std::string_view id = header.substr(0, 4);
      const std::uint32_t length = get_word(header.substr(4));
      if (state_ == State::send_header) {
        in_at_ += 8;
        if (id == "DATA") {
          if (length > MAX_DATA_CHUNK) return fail("data chunk too large");
          data_left_ = length;
          state_ = State::send_data;
        } else if (id == "DONE") {
          finish_send(length);
        } else {
          return fail("invalid data message");
        }
        continue;
      }
      if (id == "QUIT") {
        in_at_ += 8;
        over_ = true;
        break;
      }
      if (length > MAX_PATH_LENGTH) return fail("path too long");
      if (unread() < 8 + length) break;
      const std::string argument = in_.substr(in_at_ + 8, length);
      in_at_ += 8 + length;
      if (id == "STAT") {
        stat(argument);
      } else if (id == "LIST") {
        list(argument);
      } else if (id == "RECV") {
        receive(argument);
      } else if (id == "SEND") {
        begin_send(argument);
      } else {
        return fail("unknown sync request " + std::string(id));
      }
    }
    // Keep the input buffer from growing without end over a long push.
    if (in_at_ > 0 && (in_at_ == in_.size() || in_at_ > 1024 * 1024)) {
      in_.erase(0, in_at_);
      in_at_ = 0;
    }
  }

  void stat(const std::string& path) {
    const FileInfo info = device_.files.stat(path).value_or(FileInfo{});
    reply_ += "STAT";
    put_word(reply_, info.mode);
    put_word(reply_, clamp32(info.size));
    put_word(reply_, info.mtime);
  }

  void list(const std::string& path) {
    for (const auto& [name, info] : device_.files.list(path)) {
      reply_ += "DENT";
      put_word(reply_, info.mode);
      put_word(reply_, clamp32(info.size));
      put_word(reply_, info.mtime);
      put_word(reply_, static_cast<std::uint32_t>(name.size()));
      reply_ += name;
    }
    reply_ += "DONE";
    reply_.append(16, '\0');
  }

  void receive(const std::string& path) {
    std::string error;
    receiving_ = device_.files.open(path, error);
    if (!receiving_) fail(error);
  }

  void produce_data_chunk() {
    if (receiving_->remaining() == 0) {
      reply_ += "DONE";
      put_word(reply_, 0);
      receiving_.reset();
      return;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(receiving_->remaining(), MAX_DATA_CHUNK));
    reply_ += "DATA";
    put_word(reply_, n);
    receiving_->read_into(reply_, n);
  }

  void begin_send(const std::string& path_and_mode) {
    // "PATH,MODE" with the mode in decimal; a comma may be part of the path.
    const auto comma = path_and_mode.rfind(',');
    if (comma == std::string::npos) return fail("missing file mode in SEND");
    send_path_ = path_and_mode.substr(0, comma);
    send_mode_ = 0;
    for (const char c : path_and_mode.substr(comma + 1)) {
      if (c < '0' || c > '9') return fail("bad file mode in SEND");
      send_mode_ = send_mode_ * 10 + static_cast<std::uint32_t>(c - '0');
    }
    file_.clear();
    state_ = State::send_header;
  }

  void finish_send(std::uint32_t mtime) {
    state_ = State::request;
    std::string error;
    const std::uint64_t size = file_.size();
    if (!device_.files.store(send_path_, std::move(file_), send_mode_, mtime, error))
      return fail("couldn't create file: " + error);
    file_ = {};
    reply_ += "OKAY";
    put_word(reply_, 0);
    if (device_.stored) device_.stored(normalize_path(send_path_), size);
  }

  DeviceContext& device_;
  std::string in_;
  std::size_t in_at_ = 0;
  std::string reply_;
  bool over_ = false;
  State state_ = State::request;
  std::optional<ByteSource> receiving_;
  std::string send_path_;
  std::uint32_t send_mode_ = 0;
  std::uint32_t data_left_ = 0;
  std::string file_;
};

}  // namespace

std::unique_ptr<Service> make_sync_service(DeviceContext& device) { return std::make_unique<SyncService>(device); }

}  // namespace zorvane::fake_device
