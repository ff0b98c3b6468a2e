/*
 * Runs the rotating sink on real temporary folders, mostly with a fake clock so that backup names
 * can be predicted. The tests follow a line through its life: it is appended to the log, moved to
 * a dated backup when the next line would pass max_size, compressed to .gz, and finally pruned by
 * count or age. Flush comes before the backups are inspected, because the listings expect
 * compression and pruning to be done. Later tests cover concurrent writers, failing files and
 * folders, file modes, and symlinks, the last of these only where links can be given to another
 * user.
 */
#include "log/RotatingFileSink.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/FileSafety.h"
#include "tests/support/TempDir.h"
#include "util/FakeClock.h"

namespace waryfox::log {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;

// Returns the unpacked text, or a marker naming the path if the file cannot be opened, so that a
// failed comparison shows which file was missing. The loop ends on 0 at the end of the data and
// also on a negative result for a read error, which leaves the text short.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Directory order is unspecified, so the names are sorted to compare with fixed lists. Backups of
// one log then come in time order, and before the log itself, since '-' sorts before '.'.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A UTC time in January 2024; the milliseconds are scaled to the nanoseconds FromCivil takes.
util::Time At(int day, int hour, int min, int sec, int ms) {
  return util::Time::FromCivil(2024, 1, day, hour, min, sec, ms * 1'000'000, 0, true);
}

TEST(RotatingFileSinkTest, BackupNamesUseUtcBeforeTheExtension) {
  // 05:04:05.678 at +02:00 is 03:04:05.678 UTC.
  util::Time local = util::Time::FromCivil(2024, 1, 2, 5, 4, 5, 678'900'000, 7200, false);
  // The fraction is cut, not rounded: 678.9 ms gives .678.
  EXPECT_EQ(RotatingFileSink::BackupName("/var/log/waryfox.log", local),
            "/var/log/waryfox-2024-01-02T03-04-05.678.log");
  EXPECT_EQ(RotatingFileSink::BackupName("waryfox.log", local),
            "waryfox-2024-01-02T03-04-05.678.log");
  // With no extension the time goes at the end.
  EXPECT_EQ(RotatingFileSink::BackupName("logs/waryfox", local),
            "logs/waryfox-2024-01-02T03-04-05.678");
  // The last dot of the file name counts, so "w.tar" stays together and the dot in the folder name
  // plays no part.
  EXPECT_EQ(RotatingFileSink::BackupName("a.b/w.tar.gz", local),
            "a.b/w.tar-2024-01-02T03-04-05.678.gz");
}

TEST(RotatingFileSinkTest, RotatesCompressesAndKeepsTwoBackups) {
  TempDir dir;
  util::FakeClock clock(At(2, 3, 4, 5, 6));
  std::string path = dir.path() + "/logs/w.log";
  auto opened = RotatingFileSink::Open({.path = path, .max_size = 100, .clock = &clock});
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  auto sink = *opened;

  const std::string a(60, 'a'), b(60, 'b'), c(60, 'c'), d(60, 'd');
  // 61 bytes with the newline; the next write adds 39 and lands exactly on the limit of 100.
  sink->Write(a + "\n");
  sink->Write(std::string(38, 'A') + "\n");  // exactly 100 bytes: no rotation yet
  EXPECT_EQ(Files(dir.path() + "/logs"), std::vector<std::string>{"w.log"});
  // This rotation happens at 03:04:05.006, so the backup holding the a and A lines gets that time.
  // A backup is named after the moment it was rotated, not after when its lines were written: b is
  // written now but ends up under 04-04-05.
  sink->Write(b + "\n");  // would pass 100: rotate first
  clock.Advance(hours(1));
  sink->Write(c + "\n");
  clock.Advance(hours(1));
  // The third rotation makes a third backup, one more than max_backups keeps by default, so the
  // 03-04-05 one has to go.
  sink->Write(d + "\n");
  sink->Flush();

  // The oldest backup (a) is gone; the other two are compressed.
  EXPECT_EQ(Files(dir.path() + "/logs"),
            (std::vector<std::string>{"w-2024-01-02T04-04-05.006.log.gz",
                                      "w-2024-01-02T05-04-05.006.log.gz", "w.log"}));
  EXPECT_EQ(Gunzip(dir.path() + "/logs/w-2024-01-02T04-04-05.006.log.gz"), b + "\n");
  EXPECT_EQ(Gunzip(dir.path() + "/logs/w-2024-01-02T05-04-05.006.log.gz"), c + "\n");
  EXPECT_EQ(ReadAll(path), d + "\n");
}

TEST(RotatingFileSinkTest, AppendsAtStartAndPrunesOldBackups) {
  TempDir dir;
  util::FakeClock clock(At(31, 12, 0, 0, 0));
  // Left by earlier runs: one 40 days old, two recent (one not yet
  // compressed), and files that are no backups of this log.
  util::Time old = clock.Now().Add(-hours(24 * 40));
  std::string old_name = RotatingFileSink::BackupName(dir.path() + "/w.log", old);
  // Has no .gz yet, so the sink must compress it although it did not make it in this run.
  std::string recent1 = dir.Write("w-2024-01-30T00-00-00.000.log", "recent one\n");
  dir.Write("w-2024-01-29T00-00-00.000.log.gz", "");
  std::ofstream(old_name) << "old\n";
  dir.Write("w.log", "earlier run\n");
  dir.Write("other-2024-01-30T00-00-00.000.log", "x");
  // Month 13 is no valid time, so this name does not count as a backup and the file must stay
  // uncompressed.
  dir.Write("w-2024-13-30T00-00-00.000.log", "not a time");
  dir.Write("w-notes.log", "x");

  // Three backups are fewer than the five allowed, so the old one can go only because of its age.
  // The size limit is far above the 21 bytes written, so no rotation mixes in.
  auto sink = RotatingFileSink::Open(
      {.path = dir.path() + "/w.log", .max_size = 1000, .max_backups = 5, .clock = &clock});
  ASSERT_TRUE(sink.ok()) << sink.status().message();
  (*sink)->Write("this run\n");
  (*sink)->Flush();
  EXPECT_EQ(ReadAll(dir.path() + "/w.log"), "earlier run\nthis run\n");
  EXPECT_EQ(Files(dir.path()),
            (std::vector<std::string>{"other-2024-01-30T00-00-00.000.log",
                                      "w-2024-01-29T00-00-00.000.log.gz",
                                      "w-2024-01-30T00-00-00.000.log.gz",
                                      "w-2024-13-30T00-00-00.000.log", "w-notes.log", "w.log"}));
  EXPECT_EQ(Gunzip(recent1 + ".gz"), "recent one\n");
}

TEST(RotatingFileSinkTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  util::FakeClock clock(At(2, 0, 0, 0, 0));  // time stands still
  // Zero backups means no limit on their number, not that none are kept.
  auto sink = RotatingFileSink::Open(
      {.path = dir.path() + "/w.log", .max_size = 10, .max_backups = 0, .clock = &clock});
  ASSERT_TRUE(sink.ok());
  // Each line is 7 bytes and two would pass 10, so four writes give three rotations at the same
  // instant. The second and third take the next free millisecond, .001 and .002, instead of
  // overwriting the first.
  for (int i = 0; i < 4; i++) (*sink)->Write("line " + std::to_string(i) + "\n");
  (*sink)->Flush();
  EXPECT_EQ(Files(dir.path()),
            (std::vector<std::string>{"w-2024-01-02T00-00-00.000.log.gz",
                                      "w-2024-01-02T00-00-00.001.log.gz",
                                      "w-2024-01-02T00-00-00.002.log.gz", "w.log"}));
  EXPECT_EQ(Gunzip(dir.path() + "/w-2024-01-02T00-00-00.002.log.gz"), "line 2\n");
  EXPECT_EQ(ReadAll(dir.path() + "/w.log"), "line 3\n");
}

TEST(RotatingFileSinkTest, ConcurrentLinesStayWholeAcrossRotations) {
  TempDir dir;
  // Backups are unlimited here because the test counts the lines in all files together; pruning
  // would lose some.
  auto opened =
      RotatingFileSink::Open({.path = dir.path() + "/w.log", .max_size = 2000, .max_backups = 0});
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<LogSink> sink = *opened;
  Logger log(Logger::Layout::kService, Level::kInfo, sink);
  constexpr int kThreads = 4, kLines = 300;
  {
    // The threads join when this vector leaves its block, so all lines are written before the
    // Flush below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; i++) log.Infof("thread %d line %d %s", t, i, "payload");
      });
  }
  log.Flush();
  std::string all;
  for (const auto& name : Files(dir.path())) {
    std::string p = dir.path() + "/" + name;
    // The newest file is still plain text while the backups are compressed.
    all += name.ends_with(".gz") ? Gunzip(p) : ReadAll(p);
  }
  std::set<std::string> seen;
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  // The files are joined before splitting, so a line torn between two of them would not pass
  // unnoticed in the checks below.
  while (std::getline(lines, line)) {
    count++;
    size_t at = line.find("] thread ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_TRUE(line.starts_with("\x1b[36mINFO\x1b[0m[")) << line;
    // A whole line ends in padding once getline has removed the newline.
    ASSERT_TRUE(line.ends_with(" ")) << line;
    seen.insert(line.substr(at + 2, line.find(" payload") - at - 2));
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The count alone could hide a lost line behind a doubled one; the set rules that out.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  // In UTC a line takes 82 bytes, so 24 of them fill 1968 of the 2000 and 1200 lines need about 50
  // files.
  EXPECT_GT(Files(dir.path()).size(), 10u);  // it did rotate many times
}

TEST(RotatingFileSinkTest, FailuresNeitherCrashNorLoseTheLine) {
  TempDir dir;
  std::string blocker = dir.Write("file", "x");
  // The parent folder of the log is a regular file, so opening fails already at the folder step.
  auto bad = RotatingFileSink::Open({.path = blocker + "/w.log"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "create log folder " + blocker + ": Not a directory");

  // A device that refuses every write: the line goes to standard error.
  auto full = RotatingFileSink::Open({.path = "/dev/full"});
  ASSERT_TRUE(full.ok()) << full.status().message();
  testing::internal::CaptureStderr();
  (*full)->Write("first line\n");
  (*full)->Write("second line\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("write log file /dev/full: No space left on device; writing to standard error"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("first line\n"), std::string::npos);
  EXPECT_NE(err.find("second line\n"), std::string::npos);

  // The folder vanishes under a running writer: it is made again.
  std::string path = dir.path() + "/logs/w.log";
  auto sink = RotatingFileSink::Open({.path = path, .max_size = 20});
  ASSERT_TRUE(sink.ok());
  (*sink)->Write("before\n");
  // The sink still has the deleted file open, and writes to it would succeed unseen. The limit of
  // 20 forces the issue: 7 bytes are in and 19 more would pass it, so the next write rotates and
  // opens the path anew.
  fs::remove_all(dir.path() + "/logs");
  (*sink)->Write("fills the old file\n");  // rotation: rename fails, new file opened
  (*sink)->Write("after\n");
  (*sink)->Flush();
  EXPECT_NE(ReadAll(path).find("after\n"), std::string::npos);
}

// The log holds the device inventory: the file and its backups are for the
// owner and the group only, whatever the umask.
TEST(RotatingFileSinkTest, FileAndBackupsAreCreatedOwnerAndGroupOnly) {
  // Mask 000 would leave a default mode too open, and 077 would strip the group's read bit.
  // Getting exactly 0640 under all three shows that the umask has no say.
  for (mode_t mask : {000, 022, 077}) {
    SCOPED_TRACE(mask);
    // Must be in force before the sink is opened, since the umask applies when a file is created.
    testsupport::ScopedUmask umask(mask);
    TempDir dir;
    util::FakeClock clock(At(2, 0, 0, 0, 0));
    auto sink =
        RotatingFileSink::Open({.path = dir.path() + "/w.log", .max_size = 10, .clock = &clock});
    ASSERT_TRUE(sink.ok()) << sink.status().message();
    (*sink)->Write("first line\n");
    (*sink)->Write("second line\n");  // rotates
    (*sink)->Flush();
    EXPECT_EQ(testsupport::ModeOf(dir.path() + "/w.log"), 0640u);
    EXPECT_EQ(testsupport::ModeOf(dir.path() + "/w-2024-01-02T00-00-00.000.log.gz"), 0640u);
  }
}

// Another user's symlink at the log path or at a backup's name would steer
// the daemon's writes, or a copy of what it reads, to a file of their
// choosing: it is not followed. Root's link is.
TEST(RotatingFileSinkTest, SymlinksOfAnotherUserAreNotFollowed) {
  if (!testsupport::CanPlantForOthers()) {
    GTEST_SKIP() << "giving a link to another user needs root";
  }
  const std::string refused =
      ": symlink owned by uid 65534, neither root nor this daemon's user (uid 0): not followed";
  TempDir dir;
  const std::string secret = dir.Write("secret", "s3cret\n");
  ::chmod(secret.c_str(), 0600);

  // At the log path, to a file or to a missing one: the open fails, naming
  // the path and why, and the target stays as it was.
  for (const std::string& target : {secret, dir.path() + "/missing"}) {
    SCOPED_TRACE(target);
    const std::string path = dir.path() + "/w.log";
    // Removes the link from the previous round, not what it points to; otherwise the second link
    // could not be made at the same path.
    std::filesystem::remove(path);
    ASSERT_EQ(testsupport::PlantLink(target, path, testsupport::kOtherUser), "");
    auto sink = RotatingFileSink::Open({.path = path});
    ASSERT_FALSE(sink.ok());
    EXPECT_EQ(sink.status().message(), "open log file " + path + refused);
  }
  EXPECT_EQ(ReadAll(secret), "s3cret\n");
  // Following a dangling link while creating the log would have made this file.
  EXPECT_FALSE(fs::exists(dir.path() + "/missing"));

  // At a backup's name, as the file to compress or as the compressed copy.
  util::FakeClock clock(At(3, 0, 0, 0, 0));
  // Both backups are within two days of the clock and within the default count, so pruning does
  // not remove them before they are compressed.
  const std::string backup = dir.path() + "/b-2024-01-02T00-00-00.000.log";
  const std::string other_backup = dir.path() + "/b-2024-01-02T01-00-00.000.log";
  dir.Write("b-2024-01-02T01-00-00.000.log", "old lines\n");
  ASSERT_EQ(testsupport::PlantLink(secret, backup, testsupport::kOtherUser), "");
  // The two cases differ in direction: the first link stands where the sink reads the lines to
  // compress, this one where it writes the result.
  ASSERT_EQ(testsupport::PlantLink(secret, other_backup + ".gz", testsupport::kOtherUser), "");
  // Starts before Open because leftover backups are handled from then on and their errors go to
  // standard error.
  testing::internal::CaptureStderr();
  auto sink = RotatingFileSink::Open({.path = dir.path() + "/b.log", .clock = &clock});
  // Trouble with old backups must not keep the log itself from opening.
  ASSERT_TRUE(sink.ok()) << sink.status().message();
  (*sink)->Flush();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("log file backup: open " + backup + refused), std::string::npos) << err;
  EXPECT_NE(err.find("log file backup: create " + other_backup + ".gz" + refused),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadAll(secret), "s3cret\n");
  // Had the link been read, the secret's text would now be in this copy.
  EXPECT_FALSE(fs::exists(backup + ".gz"));
  // The plain backup is kept when its compressed copy cannot be written, so no lines are lost.
  EXPECT_EQ(ReadAll(other_backup), "old lines\n");

  // Root's own link (an operator's) is followed.
  const std::string kept = dir.path() + "/kept.log";
  ASSERT_EQ(testsupport::PlantLink(dir.path() + "/elsewhere.log", kept, 0), "");
  auto followed = RotatingFileSink::Open({.path = kept});
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  (*followed)->Write("line\n");
  // The target did not exist before, so the sink also created it through the link.
  EXPECT_EQ(ReadAll(dir.path() + "/elsewhere.log"), "line\n");
}

}  // namespace
}  // namespace waryfox::log
