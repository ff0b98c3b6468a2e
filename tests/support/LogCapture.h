// LogCapture: collects the lines a Logger writes while it is alive, for
// tests that check log output, and puts standard error back afterwards.
// Lines are also echoed to standard error so failing tests stay readable.
// Given a threshold, the logger uses it meanwhile and gets its own back after.
//
// Thread-safety: lines may arrive from any thread; the accessors lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/Logger.h"

namespace waryfox::testsupport {

class LogCapture {
 public:
  explicit LogCapture(log::Logger& logger, std::optional<log::Level> threshold = std::nullopt);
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
  log::Logger& logger_;
  const log::Level old_threshold_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace waryfox::testsupport
