/*
 * Turns log calls into finished lines and hands them to a replaceable sink. The printf-style
 * methods expand their arguments in Logv, and Log then checks the threshold, takes the time,
 * formats for the logger's layout and writes under mu_. That lock guards the sink pointer and
 * keeps lines whole, while the threshold is atomic and read without it. Configure opens a new file
 * sink before it changes the logger, and InitLogger lets this happen once for the service logger.
 */
#include "log/Logger.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "log/RotatingFileSink.h"

namespace waryfox::log {

namespace {

// Writes straight to the descriptor without a buffer, so no line is left waiting when the process
// ends.
class StderrSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nothing sensible to do if stderr is gone
      off += static_cast<size_t>(n);
    }
  }
};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      return "TRAC";
  }
  return "UNKN";
}

const char* LevelWord(Level l) {
  switch (l) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

int LevelColour(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarn:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      // Debug and trace share this colour.
      return 37;
  }
}

// Number of characters (UTF-8 code points) in s.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count
  // as one character.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// A blank, an equals sign or a quote is enough to return true, since each would blur where a
// key=value field ends. Empty text returns false; FormatLibraryLine leaves out msg altogether in
// that case.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
        c == '+')
      continue;
    return true;
  }
  return false;
}

// Escapes line breaks and other control bytes so that a message cannot split its line. Bytes from
// 0x80 up pass through unchanged, which keeps UTF-8 text readable.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

Level LevelFromText(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

Logger::Logger(Layout layout, Level threshold, std::shared_ptr<LogSink> sink, util::Clock* clock)
    : layout_(layout), threshold_(threshold), clock_(clock), sink_(std::move(sink)) {}

Logger& Logger::Get() {
  // Allocated once and not deleted, so code running during static destruction can still log.
  static Logger* logger =
      new Logger(Layout::kService, Level::kInfo, std::make_shared<StderrSink>());
  return *logger;
}

std::shared_ptr<LogSink> NewStderrSink() { return std::make_shared<StderrSink>(); }

Logger& Logger::Library() {
  static Logger* logger =
      new Logger(Layout::kLibrary, Level::kInfo, std::make_shared<StderrSink>());
  return *logger;
}

std::string Logger::FormatLine(Level level, const util::Time& when, std::string_view message) {
  // Drops one trailing newline, because the layout adds its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{}] ", LevelColour(level), LevelName(level),
                                 when.FormatRFC3339());
  line.append(message);
  size_t width = CodePoints(message);
  // Counts characters, not bytes, so columns line up for UTF-8 text. "hello" gets 39 blanks; a
  // message of 44 characters or more is neither padded nor cut.
  if (width < 44) line.append(44 - width, ' ');
  line.append(" \n");
  return line;
}

std::string Logger::FormatLibraryLine(Level level, const util::Time& when,
                                      std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = "time=" + Quote(when.FormatRFC3339()) + " level=" + LevelWord(level);
  if (!message.empty()) {
    line += " msg=";
    line += NeedsQuoting(message) ? Quote(message) : std::string(message);
  }
  line.push_back('\n');
  return line;
}

// Log writes while holding mu_, so once the swap is done no further line reaches the old sink
// through this logger. Flushing it after the lock is released lets other threads log to the new
// sink meanwhile.
void Logger::SetSink(std::shared_ptr<LogSink> sink) {
  std::shared_ptr<LogSink> old;
  {
    util::MutexLock lock(&mu_);
    old = std::move(sink_);
    sink_ = std::move(sink);
  }
  // The old sink (and any work it still has) ends outside the lock.
  if (old) old->Flush();
}

void Logger::Flush() {
  std::shared_ptr<LogSink> sink;
  {
    util::MutexLock lock(&mu_);
    // The copied reference keeps the sink alive if SetSink replaces it during the flush.
    sink = sink_;
  }
  if (sink) sink->Flush();
}

util::Status Logger::Configure(std::string_view level, std::string_view file) {
  std::shared_ptr<LogSink> sink;
  if (!file.empty()) {
    RotatingFileSink::Options opts;
    opts.path = std::string(file);
    opts.clock = clock_;
    auto opened = RotatingFileSink::Open(std::move(opts));
    // Returns before the threshold or the sink is touched, which is what leaves the logger
    // unchanged on error.
    if (!opened.ok()) return opened.status();
    sink = std::move(opened.value());
  }
  SetThreshold(LevelFromText(level));
  // With an empty file name the current sink stays and only the threshold changes.
  if (sink) SetSink(std::move(sink));
  return util::Status::OK();
}

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  util::Time now = clock_->Now();
  std::string line = layout_ == Layout::kService ? FormatLine(level, now, message)
                                                 : FormatLibraryLine(level, now, message);
  // Taken after formatting, so threads wait for one another only during the write. Two lines may
  // therefore arrive in a different order from their times.
  util::MutexLock lock(&mu_);
  if (sink_) sink_->Write(line);
}

void Logger::Logv(Level level, const char* format, va_list args) {
  if (!Enabled(level)) return;
  // The first vsnprintf call only measures and uses up its argument list, so it works on a copy
  // and args remains usable for the second.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  // The extra byte is for the terminator, which n leaves out: "%d ms" with 12 gives n = 5 and a
  // buffer of 6.
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  Log(level, std::string_view(buf.data(), static_cast<size_t>(n)));
}

// Each method needs its own va_start and va_end, as a variadic function cannot pass its "..." on
// directly.
#define WF_LOG_METHOD(Name, LevelValue)        \
  void Logger::Name(const char* format, ...) { \
    va_list args;                              \
    va_start(args, format);                    \
    Logv(LevelValue, format, args);            \
    va_end(args);                              \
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
  // std::exit does not destroy the loggers from Get and Library, so this call is what waits for
  // the sink's background work.
  Flush();
  std::exit(1);
}

util::Status InitLogger(std::string_view level, std::string_view file) {
  static std::atomic<bool> initialized{false};
  // The exchange lets one caller through even when several race. The flag stays set whatever
  // Configure returns.
  if (initialized.exchange(true)) return util::Status::Error("logger already initialized");
  return Logger::Get().Configure(level, file);
}

}  // namespace waryfox::log
