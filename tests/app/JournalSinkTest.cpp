/*
 * Checks how JournalSink rewrites log lines for the system journal and how it decides that a
 * descriptor is the journal. Lines made by the real Logger pass through the sink into a Recorder,
 * which keeps them for comparison. IsJournal is tried on an ordinary file with different values of
 * JOURNAL_STREAM.
 */
#include "app/JournalSink.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "util/Time.h"

namespace waryfox::app {
namespace {

using log::Level;

class Recorder : public log::LogSink {
 public:
  // Copies the text, since a string_view does not own what it points to.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(JournalSinkTest, LinesLoseTheirColoursAndCarryTheirLevelAsPriority) {
  const util::Time when = util::Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0, true);
  // The message column is 44 wide: "abc" takes 3, so 41 spaces follow, then the space and newline
  // in the table.
  const std::string pad(44 - 3, ' ');
  struct Case {
    Level level;
    std::string expected;
  } cases[] = {
      {Level::kError, "<3>ERRO[2024-01-02T03:04:05Z] abc" + pad + " \n"},
      {Level::kWarn, "<4>WARN[2024-01-02T03:04:05Z] abc" + pad + " \n"},
      {Level::kInfo, "<6>INFO[2024-01-02T03:04:05Z] abc" + pad + " \n"},
      {Level::kDebug, "<7>DEBU[2024-01-02T03:04:05Z] abc" + pad + " \n"},
      {Level::kFatal, "<2>FATA[2024-01-02T03:04:05Z] abc" + pad + " \n"},
  };
  auto out = std::make_shared<Recorder>();
  JournalSink sink(out);
  for (const auto& c : cases) sink.Write(log::Logger::FormatLine(c.level, when, "abc"));
  // Guards the indexing below: a lost line would read past the end.
  ASSERT_EQ(out->lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(out->lines[i], cases[i].expected);

  // Not the service layout, or a lone escape: passed on as it is.
  EXPECT_EQ(JournalSink::ForJournal("time=\"x\" level=info msg=y\n"),
            "time=\"x\" level=info msg=y\n");
  EXPECT_EQ(JournalSink::ForJournal("a\x1b[zb\x1b"), "a\x1b[zb\x1b");
}

TEST(JournalSinkTest, TheJournalIsTheStreamJournalStreamNames) {
  testsupport::TempDir dir;
  int fd = ::open(dir.Write("stderr", "").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The variable holds device and inode as "device:inode", so the file's own numbers make a
  // matching value; one inode further must not match.
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool journal;
  } cases[] = {
      {self, true},        {std::nullopt, false},
      {"", false},         {"1:2", false},
      {self + "x", false}, {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("JOURNAL_STREAM", c.value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(JournalSink::IsJournal(fd), c.journal) << c.value.value_or("unset");
  }
  ::unsetenv("JOURNAL_STREAM");
  ::close(fd);
}

}  // namespace
}  // namespace waryfox::app
