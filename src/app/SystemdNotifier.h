// SystemdNotifier: the systemd notification protocol (sd_notify). Without
// NOTIFY_SOCKET in the environment, as outside a Type=notify unit, nothing
// is sent. WatchdogTimeout reads WATCHDOG_USEC (and WATCHDOG_PID, when set,
// must name this process).
//
// Thread-safety: safe from any thread.
#pragma once

#include "app/ServiceNotifier.h"
#include "util/Time.h"

namespace waryfox::app {

class SystemdNotifier : public ServiceNotifier {
 public:
  // A failure to send is logged once (at warning level) and otherwise ignored.
  void Notify(const std::string& state) override;

  // The keep-alive time-out the service manager enforces on this process;
  // zero when it watches none.
  static util::Duration WatchdogTimeout();
};

}  // namespace waryfox::app
