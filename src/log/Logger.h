// Logger: the process-wide levelled logger. Every module of the service
// writes through Logger::Get(); the message library writes through its own
// small instance, Logger::Library() (standard error, info threshold, never
// the log file, plain key=value layout). Lines are printf-style formats.
//
// Thread-safety: safe from any thread; each line is written whole.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Status.h"

namespace waryfox::log {

// Most to least severe; a threshold shows its own level and all above it.
enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The threshold named by a configured level text: "debug" and "error" in any
// letter case; anything else is info.
Level LevelFromText(std::string_view text);

// Where formatted lines go.
// Thread-safety: Logger serialises calls to Write; a sink need not lock.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one complete line (newline included). Must not throw or crash,
  // whatever happens to the output.
  virtual void Write(std::string_view line) = 0;
  // Finishes background work (such as compressing old log files). Called
  // before the process ends.
  virtual void Flush() {}
};

// A sink writing each line to standard error.
std::shared_ptr<LogSink> NewStderrSink();

class Logger {
 public:
  enum class Layout { kService, kLibrary };
  Logger(Layout layout, Level threshold, std::shared_ptr<LogSink> sink,
         util::Clock* clock = util::Clock::System());

  // The service logger (standard error at info until InitLogger runs).
  static Logger& Get();
  // The message library's logger.
  static Logger& Library();

  void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Logs at fatal level and ends the process with status 1.
  [[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void Log(Level level, std::string_view message);
  bool Enabled(Level level) const { return level <= threshold_.load(); }
  void SetThreshold(Level level) { threshold_ = level; }
  Level threshold() const { return threshold_.load(); }
  void SetSink(std::shared_ptr<LogSink> sink) EXCLUDES(mu_);
  // Lets the sink finish its background work.
  void Flush() EXCLUDES(mu_);

  // Applies the configured level text and log file: the threshold from
  // LevelFromText(level); when `file` is not empty, output goes to a
  // size-rotating log file there (5 MiB, 2 compressed backups, 31 days).
  // On error nothing is changed.
  util::Status Configure(std::string_view level, std::string_view file);

  // The service layout: colour, four-letter level, reset, "[" RFC 3339 time
  // "]", blank, the message padded to 44 characters, blank, newline.
  static std::string FormatLine(Level level, const util::Time& when, std::string_view message);
  // The library layout: time="<RFC 3339>" level=<level> msg=<text, quoted
  // when it holds anything but letters, digits and -._/@^+>.
  static std::string FormatLibraryLine(Level level, const util::Time& when,
                                       std::string_view message);

 private:
  void Logv(Level level, const char* format, va_list args);

  const Layout layout_;
  std::atomic<Level> threshold_;
  util::Clock* clock_;
  util::Mutex mu_;
  std::shared_ptr<LogSink> sink_ GUARDED_BY(mu_);
};

// Builds the service logger once (Logger::Get().Configure). Every later call
// changes nothing and returns "logger already initialized".
util::Status InitLogger(std::string_view level, std::string_view file);

}  // namespace waryfox::log
