// Load generator for the path benchmarks. Every mode connects to
// 127.0.0.1:PORT, where one path (direct, a proxy, or Zorvane's client mode)
// leads to bench_target, and prints one JSON line with what it measured.
//
//   loadgen bulk     --port P --dir up|down --bytes N [--seed S]
//   loadgen setup    --port P --count N [--every-ms M]
//   loadgen pingpong --port P --count N
//   loadgen many     --port P --conns C --bytes N [--seed S]
//   loadgen hangup   --port P --conns C     (also prints when each was closed)
//   loadgen spawn    --count N [--every-ms M] [--expect TEXT] -- COMMAND [ARGS...]
//
// Times are microseconds, throughput is MB/s (10^6 bytes per second). Each
// transfer is checked with SHA-256 against the stream the sender generated;
// the digests of the expected streams are computed before any clock starts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench_io.hpp"

extern char** environ;

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Args {
  std::string mode;
  std::map<std::string, std::string> named;
  std::vector<std::string> command;  // after "--", for spawn

  std::uint64_t number(const std::string& name, std::uint64_t fallback) const {
    const auto it = named.find(name);
    return it == named.end() ? fallback : std::stoull(it->second);
  }
  std::uint64_t required(const std::string& name) const {
    const auto it = named.find(name);
    if (it == named.end()) throw std::runtime_error("missing --" + name);
    return std::stoull(it->second);
  }
  std::string text(const std::string& name, std::string fallback = {}) const {
    const auto it = named.find(name);
    return it == named.end() ? fallback : it->second;
  }
};

Args parse_args(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("no mode given");
  Args args;
  args.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      args.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (!word.starts_with("--") || i + 1 >= argc) throw std::runtime_error("bad argument: " + word);
    args.named[word.substr(2)] = argv[++i];
  }
  return args;
}

std::string json_list(const std::vector<double>& values) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << "[";
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  out << "]";
  return out.str();
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    out.push_back(c);
  }
  return out + "\"";
}

Fd connect_to(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail_errno("socket");
  set_no_delay(fd.get());
  set_timeouts(fd.get(), 60);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) fail_errno("connect");
  }
  return fd;
}

// Sends the header and waits for its echo: after this the whole path is up.
void open_request(int fd, const char (&op)[5], std::uint64_t length, std::uint32_t seed) {
  Header header{};
  std::memcpy(header.op, op, 4);
  header.length = length;
  header.seed = seed;
  write_all(fd, &header, sizeof header);
  Header echoed{};
  read_exact(fd, &echoed, sizeof echoed);
  if (std::memcmp(&echoed, &header, sizeof header) != 0) throw std::runtime_error("header echo differs");
}

std::uint16_t port_of(const Args& args) { return static_cast<std::uint16_t>(args.required("port")); }

int run_bulk(const Args& args) {
  const std::uint64_t bytes = args.required("bytes");
  const auto seed = static_cast<std::uint32_t>(args.number("seed", 1));
  const std::string dir = args.text("dir");
  if (dir != "up" && dir != "down") throw std::runtime_error("--dir must be up or down");
  const Digest expected = stream_digest(seed, bytes);

  Fd fd = connect_to(port_of(args));
  open_request(fd.get(), dir == "up" ? "SINK" : "SRCE", bytes, seed);
  const auto start = Clock::now();
  Digest got{};
  if (dir == "up") {
    Stream stream(seed);
    send_stream(fd.get(), stream, bytes);
    read_exact(fd.get(), got.data(), got.size());
  } else {
    got = receive_digest(fd.get(), bytes);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  write_all(fd.get(), &DONE, 1);
  const bool ok = got == expected;
  std::printf("{\"ok\":%s,\"bytes\":%llu,\"seconds\":%.6f,\"mb_per_s\":%.2f%s}\n", ok ? "true" : "false",
              static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6,
              ok ? "" : (",\"error\":\"digest mismatch: " + hex(got) + "\"").c_str());
  return ok ? 0 : 1;
}

// connect, 16-byte echo, close; the whole of it is one sample. With
// --every-ms, connections start that far apart (start to start) instead of
// back to back: a path that prepares connections ahead of use gets the time
// to do so, as it would between a person's commands.
int run_setup(const Args& args) {
  const std::uint16_t port = port_of(args);
  const std::uint64_t count = args.required("count");
  const auto every = std::chrono::milliseconds(args.number("every-ms", 0));
  std::vector<double> samples;
  samples.reserve(count);
  const auto first = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(first + i * every);
    const auto start = Clock::now();
    {
      Fd fd = connect_to(port);
      open_request(fd.get(), "ECHO", 0, static_cast<std::uint32_t>(i));
      write_all(fd.get(), &DONE, 1);
    }
    samples.push_back(micros(Clock::now() - start));
  }
  std::printf("{\"ok\":true,\"us\":%s}\n", json_list(samples).c_str());
  return 0;
}

int run_pingpong(const Args& args) {
  const std::uint64_t count = args.required("count");
  Fd fd = connect_to(port_of(args));
  open_request(fd.get(), "ECHO", count, 0);
  std::vector<double> samples;
  samples.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char out = static_cast<char>(i);
    char in = 0;
    const auto start = Clock::now();
    write_all(fd.get(), &out, 1);
    read_exact(fd.get(), &in, 1);
    samples.push_back(micros(Clock::now() - start));
    if (in != out) throw std::runtime_error("ping-pong byte differs");
  }
  write_all(fd.get(), &DONE, 1);
  std::printf("{\"ok\":true,\"us\":%s}\n", json_list(samples).c_str());
  return 0;
}

// All connections start together, each sending and receiving `bytes` at once.
int run_many(const Args& args) {
  const std::uint16_t port = port_of(args);
  const std::size_t conns = args.required("conns");
  const std::uint64_t bytes = args.required("bytes");
  const auto base_seed = static_cast<std::uint32_t>(args.number("seed", 1000));

  std::vector<Digest> up(conns), down(conns);
  for (std::size_t i = 0; i < conns; ++i) {
    const auto seed = static_cast<std::uint32_t>(base_seed + i);
    up[i] = stream_digest(seed, bytes);
    down[i] = stream_digest(seed ^ DOWN_SEED_MASK, bytes);
  }

  std::atomic<std::size_t> intact{0};
  std::mutex errors_mutex;
  std::map<std::string, int> errors;
  std::vector<double> durations(conns, 0.0);
  std::latch ready(static_cast<std::ptrdiff_t>(conns) + 1);
  Clock::time_point start;

  auto one = [&](std::size_t i) {
    ready.arrive_and_wait();
    const auto began = Clock::now();
    try {
      const auto seed = static_cast<std::uint32_t>(base_seed + i);
      Fd fd = connect_to(port);
      open_request(fd.get(), "BOTH", bytes, seed);
      std::exception_ptr send_failure;
      std::thread sender([&] {
        try {
          Stream stream(seed);
          send_stream(fd.get(), stream, bytes);
        } catch (...) {
          send_failure = std::current_exception();
        }
      });
      Digest received{}, echoed{};
      std::exception_ptr receive_failure;
      try {
        received = receive_digest(fd.get(), bytes);
        read_exact(fd.get(), echoed.data(), echoed.size());
      } catch (...) {
        receive_failure = std::current_exception();
        ::shutdown(fd.get(), SHUT_RDWR);
      }
      sender.join();
      if (receive_failure) std::rethrow_exception(receive_failure);
      if (send_failure) std::rethrow_exception(send_failure);
      if (received != down[i]) throw std::runtime_error("download digest mismatch");
      if (echoed != up[i]) throw std::runtime_error("upload digest mismatch");
      write_all(fd.get(), &DONE, 1);
      ++intact;
    } catch (const std::exception& e) {
      std::lock_guard lock(errors_mutex);
      ++errors[e.what()];
    }
    durations[i] = micros(Clock::now() - began);
  };

  std::vector<std::thread> threads;
  threads.reserve(conns);
  for (std::size_t i = 0; i < conns; ++i) threads.emplace_back(one, i);
  start = Clock::now();
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::string error_list = "{";
  for (const auto& [text, n] : errors) {
    if (error_list.size() > 1) error_list += ",";
    error_list += json_text(text);
    error_list += ":";
    error_list += std::to_string(n);
  }
  error_list += "}";
  const bool ok = intact.load() == conns;
  std::printf("{\"ok\":%s,\"conns\":%zu,\"intact\":%zu,\"bytes_each_way\":%llu,\"seconds\":%.6f,\"us\":%s,\"errors\":%s}\n",
              ok ? "true" : "false", conns, intact.load(), static_cast<unsigned long long>(bytes), seconds,
              json_list(durations).c_str(), error_list.c_str());
  return ok ? 0 : 1;
}

// Opens C connections whose far end echoes until the client closes, checks
// one 16-byte echo on each, then closes them all from this side: whatever
// stays open on the path afterwards was not told that the client left.
int run_hangup(const Args& args) {
  const std::uint16_t port = port_of(args);
  const std::size_t conns = args.required("conns");
  std::vector<Fd> open;
  for (std::size_t i = 0; i < conns; ++i) {
    open.push_back(connect_to(port));
    open_request(open.back().get(), "ECHO", ECHO_UNTIL_END, static_cast<std::uint32_t>(i));
  }
  // On the monotonic clock, in ms, as the development relay stamps its
  // events: the suite subtracts one from the other.
  std::vector<double> closed_ms;
  for (Fd& fd : open) {
    fd.reset();
    closed_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count());
  }
  std::printf("{\"ok\":true,\"conns\":%zu,\"closed_ms\":%s}\n", conns, json_list(closed_ms).c_str());
  return 0;
}

// Runs a command N times, each a sample from spawn to exit; its output must
// contain --expect. With --every-ms, runs start that far apart (start to
// start), as a person's commands come.
int run_spawn(const Args& args) {
  if (args.command.empty()) throw std::runtime_error("spawn needs -- COMMAND");
  const std::uint64_t count = args.required("count");
  const auto every = std::chrono::milliseconds(args.number("every-ms", 0));
  const std::string expect = args.text("expect");
  std::vector<char*> argv;
  for (const auto& word : args.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  std::vector<double> samples;
  std::size_t failures = 0;
  std::string first_failure;
  const auto first = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(first + i * every);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_errno("pipe");
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      fail_errno("posix_spawnp");
    }
    write_end.reset();
    std::string output;
    char chunk[4096];
    for (;;) {
      const ssize_t r = ::read(read_end.get(), chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      output.append(chunk, static_cast<std::size_t>(r));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    samples.push_back(micros(Clock::now() - start));
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find(expect) != std::string::npos;
    if (!ok && failures++ == 0) first_failure = output.substr(0, 300);
  }
  std::printf("{\"ok\":%s,\"failures\":%zu,\"us\":%s%s}\n", failures ? "false" : "true", failures,
              json_list(samples).c_str(), failures ? (",\"error\":" + json_text(first_failure)).c_str() : "");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Args args = parse_args(argc, argv);
    if (args.mode == "bulk") return run_bulk(args);
    if (args.mode == "setup") return run_setup(args);
    if (args.mode == "pingpong") return run_pingpong(args);
    if (args.mode == "many") return run_many(args);
    if (args.mode == "hangup") return run_hangup(args);
    if (args.mode == "spawn") return run_spawn(args);
    throw std::runtime_error("unknown mode: " + args.mode);
  } catch (const std::exception& e) {
    std::printf("{\"ok\":false,\"error\":%s}\n", json_text(e.what()).c_str());
    return 1;
  }
}
