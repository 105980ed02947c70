/*
 * Tests the event log held in an AppState. push_log adds a message, the test helpers log_lines and
 * log_messages read the log back, and join_logs joins it into one text. The tests pin the 300-line
 * cap, the "HH:MM:SS | message" shape of each line, an empty time when PATH is empty, one log
 * shared by copies of a state across threads, and time_not_before, which keeps a stamp from
 * reading earlier than the one before it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/event_log.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

TEST(EventLog, KeepsTheNewest300Lines) {
  AppState state;
  // With 301 pushes the cap drops exactly one line, the oldest, so m1 is gone and m2 becomes the
  // front.
  for (int i = 1; i <= 301; ++i) push_log(state, "m" + std::to_string(i));
  const auto messages = test::log_messages(state);
  ASSERT_EQ(messages.size(), 300u);
  EXPECT_EQ(messages.front(), "m2");
  EXPECT_EQ(messages.back(), "m301");
}

TEST(EventLog, LinesAreTimeBarMessage) {
  AppState state;
  push_log(state, "服务端已停止");
  push_log(state, "");
  push_log(state, "two\nlines");
  // The checks below take the first 8 characters as the time, and the rest as " | " plus the
  // message, which is unchanged even when it is empty or holds a newline.
  const auto lines = test::log_lines(state);
  ASSERT_EQ(lines.size(), 3u);
  const auto is_time = [](const std::string& t) {
    if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
    for (int i : {0, 1, 3, 4, 6, 7})
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
  };
  EXPECT_TRUE(is_time(lines[0].substr(0, 8))) << lines[0];
  EXPECT_EQ(lines[0].substr(8), " | 服务端已停止");
  EXPECT_EQ(lines[1].substr(8), " | ");
  EXPECT_EQ(lines[2].substr(8), " | two\nlines");  // one line, counted once
  // Lines are joined by single newlines with none after the last, so three lines give two
  // separators.
  EXPECT_EQ(join_logs(state), lines[0] + "\n" + lines[1] + "\n" + lines[2]);
}

TEST(EventLog, EmptyLogJoinsToEmptyText) {
  AppState state;
  EXPECT_EQ(join_logs(state), "");
  push_log(state, "x");
  EXPECT_EQ(join_logs(state).find('\n'), std::string::npos);
}

TEST(EventLog, WithoutDateTheTimeIsEmpty) {
  std::optional<test::ScopedEnv> no_tools(std::in_place);
  no_tools->set("PATH", "");
  AppState state;
  push_log(state, "服务端已停止");
  EXPECT_TRUE(wait_log_written(state));
  EXPECT_EQ(now_hms(), "");
  no_tools.reset();
  // An empty time leaves the line starting straight with the bar.
  EXPECT_EQ(test::log_lines(state), std::vector<std::string>{" | 服务端已停止"});
}

TEST(EventLog, CopiesShareTheSameLog) {
  AppState state;
  // The copy is captured by value in every thread, yet all 20 lines (4 writers × 5) land in the
  // original state's log.
  AppState copy = state;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([copy, t] {
      for (int i = 0; i < 5; ++i) push_log(copy, "t" + std::to_string(t));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(test::log_lines(state).size(), 20u);
}

TEST(EventLog, LinesKeepTheirOrderAndTimesNeverGoBack) {
  AppState state;
  for (int i = 0; i < 50; ++i) push_log(state, std::to_string(i));
  const auto lines = test::log_lines(state);
  ASSERT_EQ(lines.size(), 50u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(lines[i].find(" | ") + 3), std::to_string(i));
    if (i > 0) {
      // Each stamp must equal time_not_before of itself and its predecessor, so no stamp reads
      // earlier than the line before it.
      EXPECT_EQ(time_not_before(lines[i].substr(0, 8), lines[i - 1].substr(0, 8)), lines[i].substr(0, 8));
    }
  }
}

TEST(EventLog, ATimeThatReadsEarlierTakesThePreviousOne) {
  const struct {
    const char* now;
    const char* previous;
    const char* kept;
  } cases[] = {
      {"10:00:01", "10:00:00", "10:00:01"},
      {"10:00:00", "10:00:00", "10:00:00"},
      {"09:59:58", "10:00:00", "10:00:00"},  // the clock stepped back
      {"00:00:01", "23:59:59", "00:00:01"},  // the day turned over
      {"", "10:00:00", ""},                  // no `date`: no time
      {"10:00:00", "", "10:00:00"},
      {"garbage", "10:00:00", "garbage"},
  };
  // For example, 09:59:58 after 10:00:00 keeps 10:00:00, but 00:00:01 after 23:59:59 is kept as
  // read, so a day turning over is not mistaken for a step back.
  for (const auto& c : cases) EXPECT_EQ(time_not_before(c.now, c.previous), c.kept) << c.now << " after " << c.previous;
}

}  // namespace
}  // namespace zorvane
