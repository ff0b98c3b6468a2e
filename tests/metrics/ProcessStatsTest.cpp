#include "metrics/ProcessStats.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.h"

namespace waryfox::metrics {
namespace {

// A /proc/self/stat line whose command name holds blanks and parentheses;
// utime 250, stime 50, starttime 1000, vsize 4096000, rss 300.
constexpr const char* kSelfStat =
    "4242 (wary fox) (x)) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 50 0 0 20 0 7 0 1000 "
    "4096000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
constexpr const char* kSystemStat = "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n";

TEST(ProcessStatsTest, FieldsAreTakenAfterTheCommandName) {
  util::Result<ProcessStats> s = ParseProcessStats(kSelfStat, kSystemStat, 100, 4096);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_DOUBLE_EQ(s->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(s->start_time_seconds, 1700000010.0);
  EXPECT_DOUBLE_EQ(s->resident_memory_bytes, 300.0 * 4096);
  EXPECT_DOUBLE_EQ(s->virtual_memory_bytes, 4096000.0);
}

TEST(ProcessStatsTest, MalformedTextIsAnError) {
  struct Case {
    const char* self;
    const char* system;
    const char* reason;
  } cases[] = {
      {"4242 wary S 1", kSystemStat, "no command name"},
      {"4242 (wary) S 1 2 3", kSystemStat, "missing or malformed"},
      {"4242 (wary) S 1 4242 4242 0 -1 4194560 500 0 0 0 x 50 0 0 20 0 7 0 1000 1 2", kSystemStat,
       "missing or malformed"},
      {kSelfStat, "cpu 1 2 3\n", "no boot time"},
      {kSelfStat, "btime soon\n", "no boot time"},
  };
  for (const Case& c : cases) {
    util::Result<ProcessStats> s = ParseProcessStats(c.self, c.system, 100, 4096);
    ASSERT_FALSE(s.ok()) << c.self;
    EXPECT_NE(s.status().message().find(c.reason), std::string::npos) << s.status().message();
  }
}

TEST(ProcessStatsTest, ReadsAProcTreeAndCountsOpenDescriptors) {
  testsupport::TempDir proc;
  std::filesystem::create_directories(proc.File("self/fd"));
  proc.Write("self/stat", kSelfStat);
  proc.Write("stat", kSystemStat);
  for (const char* fd : {"0", "1", "2", "5"}) proc.Write(std::string("self/fd/") + fd, "");
  util::Result<ProcessStats> s = ReadProcessStats(proc.path());
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_DOUBLE_EQ(s->open_fds, 4);
  EXPECT_GT(s->cpu_seconds, 0);

  std::filesystem::remove_all(proc.File("self/fd"));
  EXPECT_FALSE(ReadProcessStats(proc.path()).ok());
  EXPECT_FALSE(ReadProcessStats(proc.File("missing")).ok());
}

TEST(ProcessStatsTest, WritesTheStandardFamilies) {
  ProcessStats s{.resident_memory_bytes = 1,
                 .virtual_memory_bytes = 2,
                 .cpu_seconds = 0.5,
                 .start_time_seconds = 3,
                 .open_fds = 4};
  std::string text;
  TextExposition out(&text);
  WriteProcessStats(s, out);
  for (const char* line : {"process_cpu_seconds_total 0.5\n", "process_open_fds 4\n",
                           "process_resident_memory_bytes 1\n", "process_start_time_seconds 3\n",
                           "# TYPE process_cpu_seconds_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

}  // namespace
}  // namespace waryfox::metrics
