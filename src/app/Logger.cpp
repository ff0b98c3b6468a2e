/*
 * Expands printf-style messages into coloured, timestamped lines and hands them to one replaceable
 * sink. The level methods go through Logv, which expands the arguments, to Log, which builds the
 * line and writes it under the mutex. The threshold is atomic and checked first, so a suppressed
 * message costs neither formatting nor a lock. Get and Library return separate instances, each
 * with its own threshold and sink.
 */
#include "app/Logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace waryfox::app {

namespace {

class StderrSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    size_t off = 0;
    while (off < line.size()) {
      // A write may take only part of the line, so the loop goes on from the first unwritten byte.
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n <= 0) return;  // nothing sensible to do if stderr is gone
      off += static_cast<size_t>(n);
    }
  }
};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "UNKN";
}

int LevelColour(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarn: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

}  // namespace

Logger::Logger(Layout layout, Level threshold, std::shared_ptr<LogSink> sink, util::Clock* clock)
    : layout_(layout), threshold_(threshold), clock_(clock), sink_(std::move(sink)) {}

Logger& Logger::Get() {
  // Never deleted, so logging still works while other static objects are being destroyed at exit.
  static Logger* logger = new Logger(Layout::kService, Level::kInfo, std::make_shared<StderrSink>());
  return *logger;
}

Logger& Logger::Library() {
  static Logger* logger = new Logger(Layout::kLibrary, Level::kInfo, std::make_shared<StderrSink>());
  return *logger;
}

std::string Logger::FormatLine(Level level, const util::Time& when, std::string_view message) {
  // Only one trailing newline is dropped, since the format adds its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Short messages are padded to 44 characters, so "ready" gets 39 spaces; longer ones are not
  // cut.
  return fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44} \n", LevelColour(level), LevelName(level),
                     when.FormatRFC3339(), message);
}

void Logger::SetSink(std::shared_ptr<LogSink> sink) {
  util::MutexLock lock(&mu_);
  sink_ = std::move(sink);
}

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  // Formatting before taking the lock keeps the lock short, but two threads may write their lines
  // in the reverse order of their timestamps.
  std::string line = FormatLine(level, clock_->Now(), message);
  util::MutexLock lock(&mu_);
  if (sink_) sink_->Write(line);
}

void Logger::Logv(Level level, const char* format, va_list args) {
  if (!Enabled(level)) return;
  va_list copy;
  // Measuring uses up an argument list, so it runs on a copy and leaves args for the real
  // formatting.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  // The extra byte holds the terminating null: a 5-character message needs 6 bytes, and 5 are
  // passed on.
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  Log(level, std::string_view(buf.data(), static_cast<size_t>(n)));
}

#define WF_LOG_METHOD(Name, LevelValue)          \
  void Logger::Name(const char* format, ...) {   \
    va_list args;                                \
    va_start(args, format);                      \
    Logv(LevelValue, format, args);              \
    va_end(args);                                \
  }
WF_LOG_METHOD(Debugf, Level::kDebug)
WF_LOG_METHOD(Infof, Level::kInfo)
WF_LOG_METHOD(Warnf, Level::kWarn)
WF_LOG_METHOD(Errorf, Level::kError)
#undef WF_LOG_METHOD

void Logger::Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logv(Level::kFatal, format, args);
  va_end(args);
  // Reached even when the threshold suppresses the message.
  std::exit(1);
}

}  // namespace waryfox::app
