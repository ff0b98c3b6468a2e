// LogCapture: collects the service logger's lines for the length of a test
// (threshold debug), and puts standard error back afterwards.
//
// Thread-safety: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Logger.h"
#include "util/Mutex.h"

namespace waryfox::db {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), old_(app::Logger::Get().threshold()) {
    app::Logger::Get().SetSink(sink_);
    app::Logger::Get().SetThreshold(app::Level::kDebug);
  }
  ~LogCapture() {
    app::Logger::Get().SetSink(std::make_shared<Stderr>());
    app::Logger::Get().SetThreshold(old_);
  }
  std::vector<std::string> Lines() { return sink_->Lines(); }
  // Lines holding `text`.
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  class Sink : public app::LogSink {
   public:
    void Write(std::string_view line) override {
      util::MutexLock l(&mu_);
      lines_.emplace_back(line);
    }
    std::vector<std::string> Lines() {
      util::MutexLock l(&mu_);
      return lines_;
    }

   private:
    util::Mutex mu_;
    std::vector<std::string> lines_ GUARDED_BY(mu_);
  };
  class Stderr : public app::LogSink {
   public:
    void Write(std::string_view line) override { fwrite(line.data(), 1, line.size(), stderr); }
  };
  std::shared_ptr<Sink> sink_;
  app::Level old_;
};

}  // namespace waryfox::db
