/*
 * Splits a command line into words with POSIX-style quoting, then dispatches on the first word to
 * one of four built-in commands. Each command returns a `ShellOutcome` instead of writing
 * anything. The outcome carries the output as queued `ByteSource`s (text, or files opened from
 * `DeviceFiles`), an exit status, and whether the shell should end. A quoting error or an unknown
 * command becomes a shell-style message on the same output with a nonzero status.
 */
#include "fake_device/shell_command.hpp"

#include <charconv>

namespace zorvane::fake_device {
namespace {

constexpr std::string_view SHELL = "/system/bin/sh";

// A carriage return is no blank, so it stays inside a word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// `-n` counts only as the first argument, and the words are joined by single spaces: `echo -n a b`
// gives "a b" with no newline, and a bare `echo` gives "\n".
ShellOutcome echo(const std::vector<std::string>& words) {
  std::size_t first = 1;
  bool newline = true;
  if (words.size() > 1 && words[1] == "-n") {
    newline = false;
    first = 2;
  }
  std::string text;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) text += ' ';
    text += words[i];
  }
  if (newline) text += '\n';
  ShellOutcome outcome;
  outcome.output.push_back(ByteSource::text(std::move(text)));
  return outcome;
}

// A file that fails to open adds its error line and sets status 1, but the later files still
// follow in order; with no arguments there is no output and the status is 0.
ShellOutcome cat(const std::vector<std::string>& words, const DeviceContext& device) {
  ShellOutcome outcome;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string error;
    if (auto source = device.files.open(words[i], error)) {
      outcome.output.push_back(std::move(*source));
    } else {
      outcome.output.push_back(ByteSource::text("cat: " + words[i] + ": " + error + "\n"));
      outcome.status = 1;
    }
  }
  return outcome;
}

// With no name it lists every property in the map's sorted order; with one, a missing property
// prints an empty line, and a third word is printed as the default instead: `getprop ro.x dflt`
// gives "dflt\n".
ShellOutcome getprop(const std::vector<std::string>& words, const DeviceContext& device) {
  std::string text;
  if (words.size() == 1) {
    for (const auto& [name, value] : device.properties) text += "[" + name + "]: [" + value + "]\n";
  } else {
    const auto it = device.properties.find(words[1]);
    text = it != device.properties.end() ? it->second : words.size() > 2 ? words[2] : "";
    text += '\n';
  }
  ShellOutcome outcome;
  outcome.output.push_back(ByteSource::text(std::move(text)));
  return outcome;
}

ShellOutcome exit_command(const std::vector<std::string>& words) {
  ShellOutcome outcome;
  outcome.exit_shell = true;
  if (words.size() > 1) {
    const std::string& n = words[1];
    // A non-numeric argument leaves the status at 0, and leading digits are taken: "3x" gives 3.
    std::from_chars(n.data(), n.data() + n.size(), outcome.status);
  }
  return outcome;
}

}  // namespace

std::optional<std::vector<std::string>> split_command_line(std::string_view line, std::string& error) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // "" is a word of its own
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // A backslash at the very end stands for itself.
      word.push_back(i + 1 < line.size() ? line[++i] : '\\');
    } else if (c == '\'') {
      // Nothing escapes inside single quotes: 'a\b' gives a\b.
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        error = "syntax error: unterminated quoted string";
        return std::nullopt;
      }
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) {
          error = "syntax error: unterminated quoted string";
          return std::nullopt;
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\\\"$`").find(line[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(line[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

ShellOutcome run_command_line(std::string_view line, const DeviceContext& device) {
  std::string error;
  const auto words = split_command_line(line, error);
  ShellOutcome outcome;
  if (!words) {
    outcome.output.push_back(ByteSource::text(std::string(SHELL) + ": " + error + "\n"));
    outcome.status = 1;
    return outcome;
  }
  // A blank line runs nothing and succeeds with no output.
  if (words->empty()) return outcome;
  const std::string& name = words->front();
  if (name == "echo") return echo(*words);
  if (name == "cat") return cat(*words, device);
  if (name == "getprop") return getprop(*words, device);
  if (name == "exit") return exit_command(*words);
  outcome.output.push_back(ByteSource::text(std::string(SHELL) + ": " + name + ": inaccessible or not found\n"));
  outcome.status = 127;
  return outcome;
}

}  // namespace zorvane::fake_device
