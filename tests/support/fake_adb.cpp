#include "support/fake_adb.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zorvane::test {
namespace {

void write_file(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temp);
  }
  std::filesystem::rename(temp, path);
}

}  // namespace

std::string device_listing(const std::vector<std::pair<std::string, std::string>>& devices) {
  std::string text = "List of devices attached\n";
  for (const auto& [serial, model] : devices) {
    text += serial + "          device usb:1-1 product:test";
    if (!model.empty()) text += " model:" + model;
    text += " device:test transport_id:1\n";
  }
  return text;
}

FakeAdb::FakeAdb(const std::string& listing) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvane-fake-adb-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  set_listing(listing);
  // Only the listing is faked; anything else the program might ask fails
  // loudly instead of reaching a real adb. Server mode's tracker gets the
  // listing once and then waits, as for a server whose devices never change,
  // until it is killed.
  write_file(dir_ + "/adb",
             "#!/bin/sh\n"
             "if [ \"$1\" = track-devices ] && [ \"$2\" = -l ]; then cat \"" + dir_ + "/track.txt\"; exec sleep 86400; fi\n"
             "[ \"$1\" = devices ] && [ \"$2\" = -l ] || { echo \"fake adb: $*\" >&2; exit 1; }\n"
             "echo >>\"" + dir_ + "/calls\"\n"
             "while [ -e \"" + dir_ + "/held\" ]; do sleep 0.02; done\n"
             "exec cat \"" + dir_ + "/listing.txt\"\n");
  ::chmod((dir_ + "/adb").c_str(), 0755);
}

FakeAdb::~FakeAdb() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void FakeAdb::set_listing(const std::string& listing) {
  // `adb track-devices -l` prints the same lines without the header, after
  // their length in four hex digits.
  const auto header_end = listing.find('\n');
  const std::string lines = header_end == std::string::npos ? "" : listing.substr(header_end + 1);
  char length[8];
  std::snprintf(length, sizeof length, "%04zx", lines.size());
  write_file(dir_ + "/track.txt", length + lines);
  write_file(dir_ + "/listing.txt", listing);
}

void FakeAdb::hold() { write_file(dir_ + "/held", ""); }

void FakeAdb::release() {
  std::error_code ignored;
  std::filesystem::remove(dir_ + "/held", ignored);
}

std::size_t FakeAdb::calls() const {
  std::ifstream in(dir_ + "/calls");
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

std::string FakeAdb::path_env() const {
  const char* path = std::getenv("PATH");
  return dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace zorvane::test
