// The device side of the ADB transport on one TCP connection: the CNXN
// handshake, then streams opened by the host. Each stream has a task of its
// own that sends the service's output one WRTE at a time, each only after
// the host's OKAY for the one before; the connection's reader hands the
// host's messages to the streams, and one writer task puts every message on
// the socket in the order it was queued. A stream may also start on the
// device's side, for a connection that a reverse's listener accepted: it
// carries bytes once the host has answered its OPEN with OKAY.

#include "fake_device/device_connection.hpp"

#include <array>
#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fake_device/adb_wire.hpp"
#include "app/loop_signal.hpp"
#include "fake_device/fake_device.hpp"
#include "fake_device/reverse_service.hpp"
#include "fake_device/tcp_service.hpp"

namespace zorvane::fake_device {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// No feature beyond shell and sync version 1: a host then uses only the
// oldest form of each service, which is all this device speaks.
constexpr std::string_view FEATURES = "";


struct Stream {
  Stream(const asio::any_io_executor& executor, std::uint32_t local, std::uint32_t remote, std::string name,
         std::unique_ptr<Service> service)
      : local_id(local), remote_id(remote), name(std::move(name)), service(std::move(service)), wake(executor) {}
  const std::uint32_t local_id;
  std::uint32_t remote_id;  // 0 while the host has not answered our OPEN
  const std::string name;   // the service the host opened
  std::unique_ptr<Service> service;
  // Set for a stream the device opened for a reverse, until the host answers.
  bool opening = false;
  std::string device_side, host_side;  // of that reverse
  bool awaiting_okay = false;  // our WRTE is out and not yet acknowledged
  bool okay_owed = false;      // the host's last WRTE waits for our OKAY
  bool closed = false;
  LoopSignal wake;
};
using StreamPtr = std::shared_ptr<Stream>;

struct Connection {
  Connection(tcp::socket s, DeviceState& d, std::uint64_t i)
      : socket(std::move(s)),
        device(d),
        id(i),
        label("host-" + std::to_string(socket.native_handle())),
        outgoing_ready(socket.get_executor()) {}

  tcp::socket socket;
  DeviceState& device;
  const std::uint64_t id;
  // How a device names a host's TCP transport in its reverse list.
  const std::string label;
  std::optional<Negotiated> negotiated;  // set by the host's CNXN
  std::map<std::uint32_t, StreamPtr> streams;  // by our local id
  std::uint32_t next_local_id = 1;

  std::deque<std::string> outgoing;
  LoopSignal outgoing_ready;
  bool over = false;
  bool closed_here = false;  // stop or drop closed it, not the host

  void send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data = {}) {
    if (over) return;
    outgoing.push_back(encode_message(command, arg0, arg1, data));
    outgoing_ready.notify();
  }

  // The service goes at once (a socket it carries closes now, not when the
  // stream's task next runs); nothing touches a closed stream's service.
  void close_stream(Stream& stream) {
    stream.closed = true;
    stream.service.reset();
    stream.wake.notify();
    streams.erase(stream.local_id);
  }

  void close_all_streams() {
    for (auto& [id, stream] : streams) {
      stream->closed = true;
      stream->service.reset();
      stream->wake.notify();
    }
    streams.clear();
  }
};
using ConnectionPtr = std::shared_ptr<Connection>;

nlohmann::json event_of(const Connection& c, const char* name) {
  return {{"event", name}, {"device", c.device.index}, {"port", c.device.port}, {"connection", c.id}};
}

awaitable<void> write_loop(ConnectionPtr c) {
  while (!c->over) {
    if (c->outgoing.empty()) {
      co_await c->outgoing_ready.wait();
      continue;
    }
    error_code ec;
    co_await asio::async_write(c->socket, asio::buffer(c->outgoing.front()), redirect_error(use_awaitable, ec));
    if (ec) {
      // The reader sees the closed socket and reports the end.
      c->socket.close(ec);
      co_return;
    }
    c->outgoing.pop_front();
  }
}

void settle_owed_okay(Connection& c, Stream& s) {
  if (s.okay_owed && !s.service->holding_input()) {
    s.okay_owed = false;
    c.send(adb::OKAY, s.local_id, s.remote_id);
  }
}

// Sends the service's output, one WRTE in flight, and closes the stream
// once the service is finished and everything is acknowledged.
awaitable<void> pump_stream(ConnectionPtr c, StreamPtr s) {
  std::string chunk;
  while (!c->over && !s->closed) {
    // A write into the service's socket may have finished meanwhile.
    settle_owed_okay(*c, *s);
    if (!s->awaiting_okay) {
      chunk.clear();
      s->service->output(chunk, c->negotiated->max_payload);
      if (!chunk.empty()) {
        c->send(adb::WRTE, s->local_id, s->remote_id, chunk);
        s->awaiting_okay = true;
        continue;
      }
      if (s->service->finished()) {
        c->send(adb::CLSE, s->local_id, s->remote_id);
        c->close_stream(*s);
        co_return;
      }
    }
    co_await s->wake.wait();
  }
}

// The host's CNXN: agree on version and payload size and answer with ours.
// A second CNXN starts the transport over, as on a device.
bool handle_connect(Connection& c, const Header& h, const std::string& payload) {
  const auto negotiated = negotiate(h.arg0, h.arg1, c.device.max_payload);
  if (!negotiated) return false;
  c.close_all_streams();
  // The host starts over and forgets the reverses it relayed: an OPEN for
  // one of them now would be one it never allowed.
  c.device.reverses->connection_ended(c.id);
  c.negotiated = negotiated;
  c.send(adb::CNXN, negotiated->version, negotiated->max_payload, c.device.banner);
  auto event = event_of(c, "online");
  event["version"] = negotiated->version;
  event["maxdata"] = negotiated->max_payload;
  event["host"] = std::string(payload.c_str());
  emit(event);
  return true;
}

// The stream does not exist yet when a socket's service starts reading: its
// wake-ups reach it through this cell once it does.
using StreamCell = std::shared_ptr<std::weak_ptr<Stream>>;
std::function<void()> wake_through(const StreamCell& cell) {
  return [cell] {
    if (const auto s = cell->lock()) s->wake.notify();
  };
}

std::unique_ptr<Service> service_for(const ConnectionPtr& c, const std::string& name, const StreamCell& cell) {
  if (name.starts_with("tcp:")) return open_tcp_service(name, c->socket.get_executor(), wake_through(cell));
  if (name.starts_with("reverse:")) {
    auto answer = c->device.reverses->request(name, c->id, c->label);
    return answer ? make_answer_service(std::move(*answer)) : nullptr;
  }
  return open_service(name, c->device.context);
}

void handle_open(const ConnectionPtr& c, const Header& h, const std::string& payload) {
  if (h.arg0 == 0) return;
  const std::string name(payload.c_str());
  auto stream_cell = std::make_shared<std::weak_ptr<Stream>>();
  auto service = service_for(c, name, stream_cell);
  auto event = event_of(*c, service ? "open" : "refused");
  event["service"] = name;
  emit(event);
  if (!service) {
    c->send(adb::CLSE, 0, h.arg0);
    return;
  }
  const std::uint32_t local = c->next_local_id++;
  auto stream = std::make_shared<Stream>(c->socket.get_executor(), local, h.arg0, name, std::move(service));
  c->streams.emplace(local, stream);
  *stream_cell = stream;
  c->send(adb::OKAY, local, h.arg0);
  asio::co_spawn(c->socket.get_executor(), pump_stream(c, stream), asio::detached);
}

// A host's adb server lets a device open a stream only for a host side it
// relayed a reverse for, byte for byte, and aborts on any other. It reads the
// name up to a NUL: without one it read on past the payload (a first stream
// went through, the next aborted the server).
void open_reverse_stream(const ConnectionPtr& c, const ReverseRule& rule, StreamSocket socket) {
  if (c->over || !c->negotiated) return;
  auto stream_cell = std::make_shared<std::weak_ptr<Stream>>();
  auto service = make_socket_service(std::move(socket), wake_through(stream_cell));
  const std::uint32_t local = c->next_local_id++;
  auto stream = std::make_shared<Stream>(c->socket.get_executor(), local, 0, rule.host_side, std::move(service));
  stream->opening = true;
  stream->device_side = rule.device_side;
  stream->host_side = rule.host_side;
  *stream_cell = stream;
  c->streams.emplace(local, stream);
  c->send(adb::OPEN, local, 0, rule.host_side + std::string(1, '\0'));
}

// The host's answer to a stream the device opened: OKAY(its id, ours) when
// it reached the host side, CLSE(0, ours) when nothing listens there.
void reverse_answered(const Connection& c, Stream& s, const char* answer) {
  s.opening = false;
  auto event = event_of(c, "reverse-stream");
  event["device_side"] = s.device_side;
  event["host_side"] = s.host_side;
  event["answer"] = answer;
  emit(event);
}

StreamPtr find_stream(Connection& c, const Header& h) {
  const auto it = c.streams.find(h.arg1);
  return it != c.streams.end() && it->second->remote_id == h.arg0 ? it->second : nullptr;
}

void handle_okay(const ConnectionPtr& c, const Header& h) {
  const auto it = c->streams.find(h.arg1);
  if (it == c->streams.end()) return;
  const StreamPtr s = it->second;
  if (s->opening) {
    if (h.arg0 == 0) return;
    s->remote_id = h.arg0;
    reverse_answered(*c, *s, "OKAY");
    asio::co_spawn(c->socket.get_executor(), pump_stream(c, s), asio::detached);
  } else if (s->remote_id == h.arg0) {
    s->awaiting_okay = false;
    s->wake.notify();
  }
}

// Reads messages until the connection ends; returns how it ended.
awaitable<std::pair<std::string, std::string>> read_loop(const ConnectionPtr& c) {
  std::array<char, adb::HEADER_SIZE> raw{};
  std::string payload;
  for (;;) {
    error_code ec;
    co_await asio::async_read(c->socket, asio::buffer(raw), redirect_error(use_awaitable, ec));
    if (ec) co_return std::pair{ec == asio::error::eof ? "eof" : "error", ec.message()};
    const auto h = decode_header(raw);
    if (!h) co_return std::pair{"protocol", "bad magic"};
    if (h->data_length > c->device.max_payload)
      co_return std::pair{"protocol", "payload of " + std::to_string(h->data_length) + " bytes"};
    payload.resize(h->data_length);
    co_await asio::async_read(c->socket, asio::buffer(payload), redirect_error(use_awaitable, ec));
    if (ec) co_return std::pair{ec == asio::error::eof ? "eof" : "error", ec.message()};
    if (c->negotiated && c->negotiated->version < adb::VERSION_SKIP_CHECKSUM &&
        h->data_check != payload_checksum(payload))
      co_return std::pair{"protocol", "bad checksum on " + command_name(h->command)};

    if (h->command == adb::CNXN) {
      if (!handle_connect(*c, *h, payload)) co_return std::pair{"protocol", "host offer cannot be met"};
      continue;
    }
    // Nothing but a CNXN counts before the handshake.
    if (!c->negotiated) continue;
    switch (h->command) {
      case adb::OPEN: handle_open(c, *h, payload); break;
      case adb::OKAY: handle_okay(c, *h); break;
      case adb::WRTE:
        if (const auto s = find_stream(*c, *h); s && !s->opening) {
          s->service->input(payload);
          s->okay_owed = true;
          settle_owed_okay(*c, *s);
          s->wake.notify();
        }
        break;
      case adb::CLSE:
        if (const auto s = find_stream(*c, *h)) {
          const bool unanswered = s->opening;
          // The host ended the stream: its client went away.
          auto event = event_of(*c, "stream-closed");
          event["service"] = s->name;
          emit(event);
          c->close_stream(*s);
          if (unanswered) reverse_answered(*c, *s, "CLSE");
        }
        break;
      default: break;  // AUTH, STLS and the rest: this device asked for none of them
    }
  }
}

}  // namespace

DeviceState::DeviceState(const asio::any_io_executor& executor, unsigned i, std::string model,
                         std::uint32_t max)
    : index(i),
      max_payload(max),
      context{files, properties, {}},
      acceptor(executor),
      reverses(std::make_unique<DeviceReverses>(*this)) {
  properties = {{"ro.product.name", "zorvane_fake"},
                {"ro.product.model", std::move(model)},
                {"ro.product.device", "zorvane_fake"},
                {"ro.product.manufacturer", "Zorvane"},
                {"ro.build.version.release", "10"},
                {"ro.build.version.sdk", "29"}};
  banner = device_banner(properties, FEATURES);
  context.stored = [this](const std::string& path, std::uint64_t size) {
    emit({{"event", "stored"}, {"device", index}, {"port", port}, {"path", path}, {"size", size}});
  };
}

DeviceState::~DeviceState() = default;

awaitable<void> serve_device_connection(tcp::socket socket, DeviceState& device, std::uint64_t connection_id) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Connection>(std::move(socket), device, connection_id);
  const std::weak_ptr<Connection> weak = c;
  ConnectionHooks hooks;
  hooks.close = [weak] {
    if (const auto c = weak.lock()) {
      error_code ignored;
      c->closed_here = true;
      c->socket.close(ignored);
    }
  };
  hooks.open_reverse = [weak](const ReverseRule& rule, StreamSocket socket) {
    if (const auto c = weak.lock()) open_reverse_stream(c, rule, std::move(socket));
  };
  device.connections.emplace(connection_id, std::move(hooks));
  auto event = event_of(*c, "connected");
  event["peer"] = c->socket.remote_endpoint(ignored).port();
  emit(event);

  asio::co_spawn(c->socket.get_executor(), write_loop(c), asio::detached);
  auto [how, detail] = co_await read_loop(c);
  if (c->closed_here) how = "closed";

  c->over = true;
  c->socket.close(ignored);
  c->outgoing_ready.notify();
  c->close_all_streams();
  device.connections.erase(connection_id);
  device.reverses->connection_ended(connection_id);
  event = event_of(*c, "closed");
  event["how"] = how;
  event["detail"] = detail;
  emit(event);
}

}  // namespace zorvane::fake_device
