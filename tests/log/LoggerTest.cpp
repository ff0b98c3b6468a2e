/*
 * Checks the logger from its pure formatting functions up to the process-wide instance. The layout
 * tests compare whole lines byte for byte, and the threshold test then uses the same functions to
 * build the lines it expects from a capturing sink. The last two tests cover setup: a Configure
 * that fails must leave level and sink alone, and a second InitLogger must be refused. Because
 * InitLogger changes global state, its test detaches the file sink before the temporary folder is
 * deleted.
 */
#include "log/Logger.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "util/FakeClock.h"

namespace waryfox::log {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

// Copies each line, since the view passed to Write need not outlive the call.
class CaptureSink : public LogSink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LoggerTest, ServiceLineLayout) {
  // The 123 ms must not show up in the line, and the 3600 second offset must print as +01:00. The
  // second time is UTC and prints as Z.
  util::Time t = util::Time::FromCivil(2024, 3, 5, 7, 8, 9, 123'000'000, 3600, false);
  util::Time utc = util::Time::FromCivil(2024, 3, 5, 6, 8, 9, 0, 0, true);
  // Messages are padded to 44 characters, followed by one more space and the newline. "hello" has
  // 5 characters, which leaves 39 spaces; "250µs" also has 5 characters but 6 bytes in UTF-8, so
  // it takes the same padding.
  std::string pad44 = std::string(44 - 5, ' ');
  struct Case {
    Level level;
    util::Time when;
    std::string message;
    std::string want;
  } cases[] = {
      {Level::kInfo, t, "hello",
       "\x1b[36mINFO\x1b[0m[2024-03-05T07:08:09+01:00] hello" + pad44 + " \n"},
      {Level::kDebug, utc, "hello\n",
       "\x1b[37mDEBU\x1b[0m[2024-03-05T06:08:09Z] hello" + pad44 + " \n"},
      {Level::kWarn, utc, "hello",
       "\x1b[33mWARN\x1b[0m[2024-03-05T06:08:09Z] hello" + pad44 + " \n"},
      {Level::kError, utc, "hello",
       "\x1b[31mERRO\x1b[0m[2024-03-05T06:08:09Z] hello" + pad44 + " \n"},
      {Level::kFatal, utc, "",
       "\x1b[31mFATA\x1b[0m[2024-03-05T06:08:09Z] " + std::string(44, ' ') + " \n"},
      {Level::kPanic, utc, "x",
       "\x1b[31mPANI\x1b[0m[2024-03-05T06:08:09Z] x" + std::string(43, ' ') + " \n"},
      {Level::kTrace, utc, "x",
       "\x1b[37mTRAC\x1b[0m[2024-03-05T06:08:09Z] x" + std::string(43, ' ') + " \n"},
      // Only one trailing newline goes; a long message is never cut.
      {Level::kInfo, utc, "two\n\n",
       "\x1b[36mINFO\x1b[0m[2024-03-05T06:08:09Z] two\n" + std::string(40, ' ') + " \n"},
      {Level::kInfo, utc, std::string(50, 'm'),
       "\x1b[36mINFO\x1b[0m[2024-03-05T06:08:09Z] " + std::string(50, 'm') + " \n"},
      // Padding counts characters, not bytes.
      {Level::kInfo, utc, "250µs",
       "\x1b[36mINFO\x1b[0m[2024-03-05T06:08:09Z] 250µs" + pad44 + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::FormatLine(c.level, c.when, c.message), c.want);
}

TEST(LoggerTest, LibraryLineLayout) {
  util::Time utc = util::Time::FromCivil(2024, 3, 5, 6, 8, 9, 0, 0, true);
  EXPECT_EQ(Logger::FormatLibraryLine(Level::kInfo, utc, "<MqttAd> Connected to broker"),
            "time=\"2024-03-05T06:08:09Z\" level=info msg=\"<MqttAd> Connected to broker\"\n");
  // A message made up of such characters goes without quotes, unlike the one above with its spaces
  // and angle brackets. The level is spelled out as "warning", not cut to four letters.
  EXPECT_EQ(Logger::FormatLibraryLine(Level::kWarn, utc, "plain-word_1.2/x@y^z+"),
            "time=\"2024-03-05T06:08:09Z\" level=warning msg=plain-word_1.2/x@y^z+\n");
  // Quotes, the backslash and the tab get backslash escapes, the control byte becomes \x01, and
  // the trailing newline is dropped.
  EXPECT_EQ(Logger::FormatLibraryLine(Level::kError, utc, "say \"hi\"\\\tnow\x01\n"),
            "time=\"2024-03-05T06:08:09Z\" level=error msg=\"say \\\"hi\\\"\\\\\\tnow\\x01\"\n");
  // An empty message leaves out the msg field altogether instead of writing an empty one.
  EXPECT_EQ(Logger::FormatLibraryLine(Level::kInfo, utc, ""),
            "time=\"2024-03-05T06:08:09Z\" level=info\n");
}

TEST(LoggerTest, ThresholdsAndLevelTexts) {
  // Debug and error match in either case; the other texts here, even "warning" and " debug" with
  // its leading space, fall back to info.
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"Error", Level::kError},
               {"error", Level::kError}, {"warning", Level::kInfo}, {"info", Level::kInfo},
               {"", Level::kInfo},       {"trace", Level::kInfo},   {" debug", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromText(c.text), c.want) << c.text;

  util::FakeClock clock;
  auto sink = std::make_shared<CaptureSink>();
  Logger log(Logger::Layout::kService, Level::kInfo, sink, &clock);
  log.Debugf("d %d", 1);
  log.Infof("i %s", "two");
  log.Warnf("w");
  // Width 5 with zero padding and one decimal turns 3.14159 into "3.1" and then "003.1".
  log.Errorf("e %05.1f", 3.14159);
  ASSERT_EQ(sink->lines.size(), 3u);
  // Rebuilding the line from clock.Now() works because the fake clock has not been advanced since
  // the call.
  EXPECT_EQ(sink->lines[0], Logger::FormatLine(Level::kInfo, clock.Now(), "i two"));
  EXPECT_EQ(sink->lines[2], Logger::FormatLine(Level::kError, clock.Now(), "e 003.1"));
  log.SetThreshold(Level::kError);
  log.Warnf("w");
  log.Errorf("e");
  // The sink still holds the three earlier lines; the warning is dropped and the error makes four.
  EXPECT_EQ(sink->lines.size(), 4u);
  log.SetThreshold(Level::kDebug);
  log.Debugf("d");
  EXPECT_EQ(sink->lines.size(), 5u);

  // The library instance: its own layout, and its debug lines never appear.
  auto lib_sink = std::make_shared<CaptureSink>();
  Logger lib(Logger::Layout::kLibrary, Level::kInfo, lib_sink, &clock);
  lib.Debugf("<MqttAd> debug");
  lib.Infof("<MqttAd> %s", "up");
  ASSERT_EQ(lib_sink->lines.size(), 1u);
  EXPECT_EQ(lib_sink->lines[0],
            Logger::FormatLibraryLine(Level::kInfo, clock.Now(), "<MqttAd> up"));
}

TEST(LoggerTest, ConfigureFailsWithoutChangingAnything) {
  TempDir dir;
  // A regular file stands where a folder would be needed, so creating "logs" below it must fail.
  std::string blocker = dir.Write("file", "x");
  auto sink = std::make_shared<CaptureSink>();
  Logger log(Logger::Layout::kService, Level::kInfo, sink);
  util::Status st = log.Configure("debug", blocker + "/logs/w.log");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(blocker + "/logs"), std::string::npos) << st.message();
  // "debug" was a valid level, yet it must not take effect when the file part fails. The line
  // logged next must still reach the old sink.
  EXPECT_EQ(log.threshold(), Level::kInfo);
  log.Infof("still here");
  EXPECT_EQ(sink->lines.size(), 1u);
}

// InitLogger acts on the process-wide logger once; this is the only test
// in this program that calls it.
TEST(LoggerTest, InitLoggerActsOnce) {
  TempDir dir;
  // Neither "new" nor "folder" exists yet, so InitLogger has to create both.
  std::string file = dir.path() + "/new/folder/waryfox.log";
  ASSERT_TRUE(InitLogger("Debug", file).ok());
  Logger::Get().Debugf("first %d", 1);
  EXPECT_EQ(Logger::Get().threshold(), Level::kDebug);

  std::string other = dir.path() + "/other.log";
  EXPECT_EQ(InitLogger("error", other).message(), "logger already initialized");
  EXPECT_EQ(Logger::Get().threshold(), Level::kDebug);
  // Goes to the first file, as checked below, which shows that the refused call did not swap the
  // sink.
  Logger::Get().Infof("second");
  EXPECT_FALSE(std::filesystem::exists(other));

  std::string text = ReadAll(file);
  EXPECT_NE(text.find("\x1b[37mDEBU\x1b[0m["), std::string::npos) << text;
  // The space after the 1 comes from the padding of the short message.
  EXPECT_NE(text.find("] first 1 "), std::string::npos) << text;
  EXPECT_NE(text.find("] second "), std::string::npos) << text;
  // The library logger never writes into the log file.
  Logger::Library().Infof("<MqttAd> library line");
  EXPECT_EQ(ReadAll(file).find("library line"), std::string::npos);
  Logger::Get().SetSink(nullptr);  // the folder is about to go away
}

}  // namespace
}  // namespace waryfox::log
