// ServiceNotifier: how the daemon tells the service manager about its state
// ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=..."). SystemdNotifier is
// the real one; tests record the states instead.
//
// Thread-safety: implementations are safe to use from any thread.
#pragma once

#include <string>

namespace waryfox::app {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Sends one state text (newline-separated assignments).
  virtual void Notify(const std::string& state) = 0;
};

}  // namespace waryfox::app
