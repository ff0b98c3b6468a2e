// LogCapture: collects the lines a Logger writes while it is alive, for
// tests that check log output, and puts standard error back afterwards.
// Lines are also echoed to standard error so failing tests stay readable.
//
// Thread-safety: lines may arrive from any thread; the accessors lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Logger.h"

namespace waryfox::testsupport {

class LogCapture {
 public:
  explicit LogCapture(app::Logger& logger);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Number of captured lines containing `text`.
  int Count(const std::string& text) const;
  // Waits (really, polling) up to `timeout` until `text` was logged `n` times.
  bool WaitFor(const std::string& text, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Sink;
  app::Logger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace waryfox::testsupport
