// Logger: the process-wide levelled logger. Every module of the service
// writes through Logger::Get(); the message library writes through its own
// small instance, Logger::Library() (standard error, info threshold, never
// the log file). Lines are printf-style formats.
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

namespace waryfox::app {

// Most to least severe; a threshold shows its own level and all above it.
enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// Where formatted lines go.
// Thread-safety: Logger serialises calls to Write; a sink need not lock.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one complete line (newline included). Must not throw.
  virtual void Write(std::string_view line) = 0;
};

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
  void SetReportCaller(bool on) { report_caller_ = on; }

  void Log(Level level, std::string_view message);
  bool Enabled(Level level) const { return level <= threshold_.load(); }
  void SetThreshold(Level level) { threshold_ = level; }
  Level threshold() const { return threshold_.load(); }
  void SetSink(std::shared_ptr<LogSink> sink) EXCLUDES(mu_);

  // The line layout of the service logger, exposed for tests.
  static std::string FormatLine(Level level, const util::Time& when, std::string_view message);

 private:
  void Logv(Level level, const char* format, va_list args);

  const Layout layout_;
  std::atomic<Level> threshold_;
  std::atomic<bool> report_caller_{false};
  util::Clock* clock_;
  util::Mutex mu_;
  std::shared_ptr<LogSink> sink_ GUARDED_BY(mu_);
};

// Builds the service logger once: threshold from `level` ("debug", "error",
// any case; anything else info), output the rotating file at `file` or
// standard error when empty. A later call returns "logger already initialized".
util::Status InitLogger(std::string_view level, std::string_view file);

}  // namespace waryfox::app
