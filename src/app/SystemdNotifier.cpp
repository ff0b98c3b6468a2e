/*
 * Forwards state texts and the watchdog query to libsystemd, passing 0 so the environment
 * variables stay set for later calls.
 */
#include "app/SystemdNotifier.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "log/Logger.h"

namespace waryfox::app {

void SystemdNotifier::Notify(const std::string& state) {
  int rc = sd_notify(0, state.c_str());
  if (rc >= 0) return;
  static std::atomic<bool> reported{false};
  // exchange returns the old value, so one thread logs even if several fail together.
  if (!reported.exchange(true)) {
    log::Logger::Get().Warnf("Could not notify the service manager: %s", std::strerror(-rc));
  }
}

util::Duration SystemdNotifier::WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return util::Duration::zero();
  return std::chrono::microseconds(usec);
}

}  // namespace waryfox::app
