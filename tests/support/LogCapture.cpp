#include "tests/support/LogCapture.h"

#include <cstdio>

#include "tests/support/Eventually.h"
#include "util/Mutex.h"

namespace waryfox::testsupport {

class LogCapture::Sink : public log::LogSink {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    util::MutexLock lock(&mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    util::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  util::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

namespace {
class StderrSink : public log::LogSink {
 public:
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};
}  // namespace

LogCapture::LogCapture(log::Logger& logger, std::optional<log::Level> threshold)
    : logger_(logger), old_threshold_(logger.threshold()), sink_(std::make_shared<Sink>()) {
  logger_.SetSink(sink_);
  if (threshold) logger_.SetThreshold(*threshold);
}

LogCapture::~LogCapture() {
  logger_.SetSink(std::make_shared<StderrSink>());
  logger_.SetThreshold(old_threshold_);
}

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  for (const auto& l : sink_->Lines()) {
    if (l.find(text) != std::string::npos) n++;
  }
  return n;
}

bool LogCapture::WaitFor(const std::string& text, int n, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Count(text) >= n; }, timeout);
}

}  // namespace waryfox::testsupport
