/*
 * Decides at each tick whether the keep-alive goes out, by comparing the loops stuck now with the
 * set kept from the tick before. That set makes the log report changes instead of repeating itself
 * every period.
 */
#include "app/WatchdogPinger.h"

#include "log/Logger.h"
#include "util/Ticker.h"

namespace waryfox::app {

WatchdogPinger::WatchdogPinger(ServiceNotifier* notifier, util::Liveness* liveness,
                               util::Clock* clock, util::Duration period)
    : notifier_(notifier), liveness_(liveness), clock_(clock), period_(period) {}

bool WatchdogPinger::Tick() {
  std::set<std::string> stuck;
  for (const util::Liveness::Stuck& s : liveness_->StuckLoops()) {
    if (!stuck_.contains(s.loop)) {
      log::Logger::Get().Errorf(
          "Watchdog: the %s is stuck (%s past its time); keep-alive to the service manager "
          "withheld",
          s.loop.c_str(), util::FormatDuration(s.overdue).c_str());
    }
    stuck.insert(s.loop);
  }
  // If one stuck loop recovers while another is stuck, nothing is logged here; the set must become
  // empty.
  if (stuck.empty() && !stuck_.empty()) {
    log::Logger::Get().Infof("Watchdog: every loop is alive again; keep-alive resumes");
  }
  stuck_ = std::move(stuck);
  if (!stuck_.empty()) return false;
  notifier_->Notify("WATCHDOG=1");
  return true;
}

void WatchdogPinger::Run(std::stop_token stop) {
  util::Ticker ticker(clock_, period_);
  // The first tick comes before any wait, even if stop is already requested.
  do {
    (void)Tick();
  } while (ticker.Wait(stop));
}

}  // namespace waryfox::app
