#pragma once
// Sets (or unsets) environment variables of the test process for one scope,
// and puts back what was there. Set them before starting anything that reads
// the environment on another thread (a run of a mode): children inherit it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::test {

class ScopedEnv {
 public:
  // Each pair is NAME and its value; no value unsets it.
  ScopedEnv() = default;
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets NAME (or unsets it) within the scope; what it was before the scope
  // is what comes back at its end.
  void set(const std::string& name, const std::optional<std::string>& value) {
    bool seen = false;
    for (const auto& saved : saved_) seen = seen || saved.first == name;
    if (!seen) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zorvane::test
