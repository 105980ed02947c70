/*
 * An in-memory file tree for one fake device, where pushed files, built-in directories and
 * generated read-only files are looked up by normalized path. Pushed files sit in `files_` under
 * their normalized path with shared, immutable content, and any directory holding one of them
 * exists implicitly. A path of the form GENERATED_DIR/N is a file of N bytes that is never stored;
 * each of its bytes is computed from its offset. `stat`, `open` and `list` check stored files
 * first, then generated sizes, then directories. The `ByteSource` that `open` returns hands out
 * the content in chunks, starting from a position of zero.
 */
#include "fake_device/device_files.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace zorvane::fake_device {
namespace {

constexpr std::uint32_t DIRECTORY_MODE = 0040755;
constexpr std::uint32_t REGULAR = 0100000;
// 2020-01-01: what the device reports for files nobody pushed.
constexpr std::uint32_t BUILT_IN_MTIME = 1577836800;
// The sync protocol's first version carries sizes in 32 bits.
constexpr std::uint64_t MAX_GENERATED_SIZE = 0xFFFFFFFFu;

// Directories every device has, as a shell user would find them.
const std::set<std::string, std::less<>>& built_in_directories() {
  static const std::set<std::string, std::less<>> dirs = {
      "/", "/data", "/data/local", "/data/local/tmp", "/sdcard", "/fake", std::string(GENERATED_DIR)};
  return dirs;
}

std::uint64_t mix(std::uint64_t x) {
  // splitmix64's finaliser: every 8-byte word of the stream on its own.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// N of /fake/bytes/N, decimal without sign or leading zeros.
std::optional<std::uint64_t> generated_size(std::string_view path) {
  const std::string prefix = std::string(GENERATED_DIR) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = path.substr(prefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The end check rejects trailing text such as "12x", `from_chars` rejects a sign and overflow,
  // and the cap keeps a size within the 32 bits the sync protocol carries.
  if (ec != std::errc{} || end != digits.data() + digits.size() || size > MAX_GENERATED_SIZE) return std::nullopt;
  return size;
}

std::string parent_of(const std::string& path) {
  // Expects a normalized absolute path: "/a/b" gives "/a", while "/a" and "/" both give "/".
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Byte p is byte p % 8 of mix(p / 8), low byte first, so any range matches the same bytes read
// from zero. For example, offset 13 and size 5 take bytes 5 to 7 of mix(1), then bytes 0 and 1 of
// mix(2).
void generated_bytes(std::uint64_t offset, char* out, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t position = offset + i;
    const std::uint64_t word = mix(position / 8);
    for (std::uint64_t b = position % 8; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>(word >> (8 * b));
  }
}

ByteSource ByteSource::text(std::string text) { return shared(std::make_shared<const std::string>(std::move(text))); }

ByteSource ByteSource::shared(std::shared_ptr<const std::string> content) {
  ByteSource source;
  // The size is read before `content` is moved from on the next line.
  source.end_ = content->size();
  source.content_ = std::move(content);
  return source;
}

ByteSource ByteSource::generated(std::uint64_t size) {
  ByteSource source;
  source.end_ = size;
  return source;
}

void ByteSource::read_into(std::string& out, std::size_t max) {
  // Takes at most `max` bytes and never more than `remaining()`. At the end it appends nothing.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, remaining()));
  if (content_) {
    out.append(*content_, static_cast<std::size_t>(position_), n);
  } else {
    const std::size_t at = out.size();
    out.resize(at + n);
    generated_bytes(position_, out.data() + at, n);
  }
  position_ += n;
}

std::string normalize_path(std::string_view path) {
  // Starting from "/" makes a relative path absolute, repeated slashes collapse, and one trailing
  // slash is dropped, so "data//local/" becomes "/data/local". "." and ".." are kept as they are.
  std::string out = "/";
  for (const char c : path) {
    if (c == '/' && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool DeviceFiles::is_directory(const std::string& path) const {
  if (built_in_directories().contains(path)) return true;
  // Directories that pushes made on the way to their files.
  const std::string prefix = path + "/";
  // Keys under the directory all start with "path/" and sort together, so the first key at or
  // after that prefix settles whether any exist.
  const auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::optional<FileInfo> DeviceFiles::stat(std::string_view raw_path) const {
  const std::string path = normalize_path(raw_path);
  if (const auto it = files_.find(path); it != files_.end())
    return FileInfo{it->second.mode, it->second.content->size(), it->second.mtime};
  if (const auto size = generated_size(path)) return FileInfo{REGULAR | 0444, *size, BUILT_IN_MTIME};
  // Every directory reports the fixed size 4096 and the built-in mtime.
  if (is_directory(path)) return FileInfo{DIRECTORY_MODE, 4096, BUILT_IN_MTIME};
  return std::nullopt;
}

std::optional<ByteSource> DeviceFiles::open(std::string_view raw_path, std::string& error) const {
  const std::string path = normalize_path(raw_path);
  if (const auto it = files_.find(path); it != files_.end()) return ByteSource::shared(it->second.content);
  if (const auto size = generated_size(path)) return ByteSource::generated(*size);
  error = is_directory(path) ? "Is a directory" : "No such file or directory";
  return std::nullopt;
}

std::vector<std::pair<std::string, FileInfo>> DeviceFiles::list(std::string_view raw_path) const {
  const std::string path = normalize_path(raw_path);
  std::map<std::string, FileInfo> entries;
  // For the root, the prefix is "/" so that children are not looked for under "//".
  const std::string prefix = path == "/" ? "/" : path + "/";
  const auto add_child = [&](const std::string& full) {
    // Only the first component after the prefix is kept, so a stored "/data/local/tmp/x" listed
    // from "/data" gives "local". `stat` decides whether that entry is a file or a directory, and
    // the map drops repeated names and sorts the rest.
    if (!full.starts_with(prefix) || full.size() == prefix.size()) return;
    const std::string rest = full.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    if (const auto info = stat(prefix + name)) entries.emplace(name, *info);
  };
  for (const std::string& dir : built_in_directories()) add_child(dir);
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it)
    add_child(it->first);
  return {entries.begin(), entries.end()};
}

bool DeviceFiles::store(std::string_view raw_path, std::string content, std::uint32_t mode, std::uint32_t mtime,
                        std::string& error) {
  const std::string path = normalize_path(raw_path);
  if (path.starts_with("/fake/") || path == "/fake") {
    error = "Read-only file system";
    return false;
  }
  if (is_directory(path)) {
    error = "Is a directory";
    return false;
  }
  // A regular file cannot stand where a directory is needed.
  for (std::string dir = parent_of(path); dir != "/"; dir = parent_of(dir)) {
    if (files_.contains(dir)) {
      error = "Not a directory";
      return false;
    }
  }
  // Only the permission bits of `mode` are kept, and the entry replaces any earlier file. A
  // ByteSource already opened on the old entry keeps its own pointer to the old content.
  files_[path] = File{std::make_shared<const std::string>(std::move(content)), REGULAR | (mode & 07777), mtime};
  return true;
}

}  // namespace zorvane::fake_device
