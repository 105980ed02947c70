#include "support/fake_adb.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zorvane::test {
namespace {

// Renamed into place, so that no reader sees half a listing.
void replace_file(const std::string& path, const std::string& text) {
  write_file(path + ".new", text);
  std::filesystem::rename(path + ".new", path);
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
  set_listing(listing);
  // Only the listing is faked; anything else the program might ask fails
  // loudly instead of reaching a real adb. Server mode's tracker gets the
  // listing once and then waits, as for a server whose devices never change,
  // until it is killed.
  tools_.add_script("adb",
                    "#!/bin/sh\n"
                    "if [ \"$1\" = track-devices ] && [ \"$2\" = -l ]; then cat \"" + tools_.file("track.txt") +
                        "\"; exec sleep 86400; fi\n"
                        "[ \"$1\" = devices ] && [ \"$2\" = -l ] || { echo \"fake adb: $*\" >&2; exit 1; }\n"
                        "echo >>\"" + tools_.file("calls") + "\"\n"
                        "while [ -e \"" + tools_.file("held") + "\" ]; do sleep 0.02; done\n"
                        "exec cat \"" + tools_.file("listing.txt") + "\"\n");
}

FakeAdb::~FakeAdb() = default;

void FakeAdb::set_listing(const std::string& listing) {
  // `adb track-devices -l` prints the same lines without the header, after
  // their length in four hex digits.
  const auto header_end = listing.find('\n');
  const std::string lines = header_end == std::string::npos ? "" : listing.substr(header_end + 1);
  char length[8];
  std::snprintf(length, sizeof length, "%04zx", lines.size());
  replace_file(tools_.file("track.txt"), length + lines);
  replace_file(tools_.file("listing.txt"), listing);
}

void FakeAdb::hold() { write_file(tools_.file("held"), ""); }

void FakeAdb::release() {
  std::error_code ignored;
  std::filesystem::remove(tools_.file("held"), ignored);
}

std::size_t FakeAdb::calls() const {
  std::ifstream in(tools_.file("calls"));
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace zorvane::test
