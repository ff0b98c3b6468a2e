// WatchdogPinger: the service watchdog's keep-alive. Every period it sends
// "WATCHDOG=1" to the service manager, but only while every working loop
// registered with the Liveness record is alive; a stuck loop withholds the
// keep-alive, so the manager restarts the service. The first time a loop is
// seen stuck an Error line names it; when all are alive again an Info line
// says the keep-alive resumes.
//
// Thread-safety: Tick and Run are called from one task.
#pragma once

#include <set>
#include <stop_token>
#include <string>

#include "app/ServiceNotifier.h"
#include "util/Clock.h"
#include "util/Liveness.h"

namespace waryfox::app {

class WatchdogPinger {
 public:
  WatchdogPinger(ServiceNotifier* notifier, util::Liveness* liveness, util::Clock* clock,
                 util::Duration period);

  // One keep-alive decision; true when "WATCHDOG=1" was sent.
  bool Tick();
  // Ticks now and then every period until `stop`.
  void Run(std::stop_token stop);

 private:
  ServiceNotifier* const notifier_;
  util::Liveness* const liveness_;
  util::Clock* const clock_;
  const util::Duration period_;
  // The loops reported stuck at the last tick.
  std::set<std::string> stuck_;
};

}  // namespace waryfox::app
